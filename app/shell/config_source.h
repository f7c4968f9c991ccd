// The first half of a set-up: from the current profile and the settings to the text for the core.
#pragma once

#include "app/shell/app.h"

namespace kestrune::app {

// The profile is read by the core and compiled on a worker. No profile gives the empty text.
Future<PreparedConfig> prepareCurrentConfig(App& app);

}  // namespace kestrune::app
