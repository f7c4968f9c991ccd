// The groups that the app adds to a profile's: "Fallback", "SimpleMode", and the user's custom and
// policy groups, which may take servers from any stored profile.
#pragma once

#include "app/models/app_setting_props.h"
#include "base/value.h"

namespace kestrune::app {

// `subscriptionProxies` maps each stored profile's display name to the list of its proxies. A
// server that one of the configuration's is dialled through, and that the configuration lacks, is
// taken from there too.
void addAppGroups(ValueMap& config, const AppSettingProps& settings,
                  const ValueMap& subscriptionProxies);

// Whether a server of the configuration is dialled through one that it lacks, which only another
// profile can bring.
bool lacksDialerProxy(const ValueMap& config);

// The names of the groups that addAppGroups() will add for these settings.
QStringList appGroupNames(const ValueMap& config, const AppSettingProps& settings);

// Whether the configuration has something else of this name before any group of the user's: one of
// the engine's policies, its GLOBAL group, or a group that addAppGroups() adds for a setting.
bool isReservedGroupName(const QString& name);

// The engine has no "random" type: such a group takes its members in turn.
void replaceRandomGroups(ValueMap& config);

// Has the "PROXY" group start on `server`, if it offers it.
void markDefaultSelected(ValueMap& config, const QString& server);

}  // namespace kestrune::app
