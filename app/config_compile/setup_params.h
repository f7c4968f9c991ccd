// What the core is told along with a new configuration: the member to select in each group.
#pragma once

#include "app/models/app_state.h"

namespace kestrune::app {

SetupParams buildSetupParams(const AppState& state);

}  // namespace kestrune::app
