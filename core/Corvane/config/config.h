// A configuration, checked and built into the objects that the engine runs. Nothing in it has been
// started: that is the executor's work, and one that is dropped unapplied leaves nothing behind.
#pragma once

#include "core/Corvane/component/auth/auth.h"
#include "core/Corvane/config/dns.h"
#include "core/Corvane/config/hosts.h"
#include "core/Corvane/config/proxies.h"
#include "core/Corvane/config/rules.h"
#include "core/Corvane/config/sniffer.h"
#include "core/Corvane/listener/listener.h"

namespace kestrune::config {

struct Config {
  General general;
  Controller controller;
  Experimental experimental;
  IPTables iptables;
  NTP ntp;
  Profile profile;
  TLS tls;
  Outbounds outbounds;
  listener::InboundListenerMap listeners;
  Rules rules;
  HostsTable hosts;
  DNS dns;
  std::vector<auth::AuthUser> users;
  std::vector<listener::TunnelConfig> tunnels;
  sniffer::Config sniffer;
};

// Stops at the first fault. It may download geo data, under the general settings in force: go
// through the executor, which puts the file's own in force meanwhile.
Result<Config> ParseRawConfig(RawConfig raw);

}  // namespace kestrune::config
