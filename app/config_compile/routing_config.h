// Lays the user's configuration file and modules, written in the text dialect, over a profile's
// engine configuration. The dialect says more than the engine can honour: rules, hosts, DNS, routes
// and the sniffer switch get through; header and body rewrites and scripts do not. Never fails.
#pragma once

#include <QStringList>

#include "base/value.h"

namespace kestrune::app {

struct RoutingTexts {
  QString current;      // the configuration file in use
  QString included;     // the file that its "include" names; only its rules count
  QStringList modules;  // the enabled ones, in order
};

// A rule's policy that names nothing gets a group of all proxies, unless it is among `laterNames`:
// the groups and proxies that later steps of the compile add.
void applyRoutingConfig(ValueMap& config, const RoutingTexts& texts, const QStringList& laterNames);

}  // namespace kestrune::app
