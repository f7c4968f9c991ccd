// The first half of a set-up: from the current profile and the settings to the text for the core.
#pragma once

#include <QPointer>

#include "app/shell/app.h"

namespace kestrune::app {

// The profile is read by the core and compiled on a worker. No profile gives the empty text.
// Destroying `owner` ends the compile, and its override script's program with it.
Future<PreparedConfig> prepareCurrentConfig(App& app, QPointer<QObject> owner);

}  // namespace kestrune::app
