// One connection to an SQLite file. Values go in and come out as Value: null, integer, real or
// text. Calls block, and only one thread at a time may make them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "base/result.h"
#include "base/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune::app {

class SqlConnection {
 public:
  static Result<SqlConnection> open(const std::filesystem::path& path);

  // Runs one statement with a value for each "?". Gives a map from column name to value per row.
  Result<ValueList> query(const std::string& sql, const ValueList& values = {});
  Status execute(const std::string& sql, const ValueList& values = {});

  // Keeps all of what `body` does, or nothing if it fails.
  Status transaction(const std::function<Status()>& body);

 private:
  struct Release {
    void operator()(sqlite3* handle) const;
    void operator()(sqlite3_stmt* statement) const;
  };

  Result<sqlite3_stmt*> prepare(const std::string& sql);
  Failure lastError() const;

  std::unique_ptr<sqlite3, Release> m_handle;
  std::map<std::string, std::unique_ptr<sqlite3_stmt, Release>> m_statements;
};

}  // namespace kestrune::app
