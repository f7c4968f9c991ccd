// Changes to the servers of a profile's configuration that keep its groups in step.
#pragma once

#include <QSet>
#include <QString>

#include "base/value.h"

namespace kestrune::app {

// False when the configuration has no server of that name.
bool replaceServer(Value& config, const QString& name, const ValueMap& node);

// A server of a name that the configuration holds takes its place; the others go at the end.
void addServers(Value& config, const ValueList& servers);

// A group that is left with nothing goes DIRECT, as the core refuses an empty one.
void removeServers(Value& config, const QSet<QString>& names);

}  // namespace kestrune::app
