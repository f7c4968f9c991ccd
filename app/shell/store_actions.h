// Clearing out the support folder.
#pragma once

#include "app/state/future.h"

namespace kestrune::app {

class App;

// Deletes the files among the profiles, providers and scripts that nothing stored owns.
Future<void> pruneStaleFiles(App& app);

// Deletes the settings, the database and the profiles, and then emits App::dataCleared().
Future<void> clearAllData(App& app);

}  // namespace kestrune::app
