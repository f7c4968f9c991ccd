// Turns a profile and the user's settings into the text that the core loads. A pure function: it
// touches no state, file or service, and takes long enough on a large profile to need a worker.
#pragma once

#include <QByteArray>

#include "app/config_compile/routing_config.h"
#include "app/models/config.h"
#include "app/models/profile.h"
#include "base/result.h"

namespace kestrune::app {

struct MakeRealProfileState {
  QString profilesPath;
  Profile profile;
  ValueMap rawConfig;  // the profile's configuration, confined, after its override script
  SetupState setup;
  Config settings;
  bool tunAuthorized = false;
  QString defaultUA;
  RoutingTexts routing;
  ValueMap subscriptionProxies;  // each stored profile's proxies, by its display name
};

// Both are empty when there is no profile.
struct CompiledConfig {
  QByteArray yaml;
  QString digest;
};

// Keeps what a subscription's own file opens on this machine, unless the user shares on the local
// network, and leaves out its adapters. It takes the file as downloaded, before the override
// script: what the user's script adds is his own, as in a local profile.
void confineSubscription(ValueMap& config, const Profile& profile, const Config& settings);

Result<ValueMap> buildCoreConfigMap(MakeRealProfileState state);
Result<CompiledConfig> buildCoreConfig(MakeRealProfileState state);

// MD5 in hexadecimal. It tells versions apart and names files; it protects nothing.
QString configDigest(const QByteArray& text);

}  // namespace kestrune::app
