// Brings a database file to the schema that this build uses.
#pragma once

#include "app/database/sql_connection.h"

namespace kestrune::app {

inline constexpr int kSchemaVersion = 4;

// Creates or upgrades the schema, all or nothing. Refuses a file of a newer build, untouched.
Status upgradeSchema(SqlConnection& db);

}  // namespace kestrune::app
