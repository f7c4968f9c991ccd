// Older releases kept profiles, rules and scripts inside the settings, under text ids.
#pragma once

#include "app/database/app_database.h"
#include "app/models/app_paths.h"

namespace kestrune::app {

// From old id to new.
using IdMap = QMap<QString, qint64>;

struct MigrationData {
  Value configMap;  // now readable as a Config
  DatabaseContent content;
  IdMap ids;
};

bool hasOldLayout(const Value& configMap);

// Also writes the scripts' files and copies the profiles' files to their new names, so it is for a
// worker. With the `ids` of an attempt that did not finish, the result replaces that attempt's.
Result<MigrationData> migrateOldLayout(Value configMap, const AppPaths& paths, IdMap ids);

}  // namespace kestrune::app
