/*
 * Wraps one SQLite handle and turns its result codes into Results. Queries, execute and the
 * transaction commands all run through query, which takes a compiled statement from a cache keyed
 * by the SQL text, binds the values, collects the rows and rewinds the statement for its next use.
 */
#include "app/database/sql_connection.h"

#include <sqlite3.h>

#include "app/state/qt_text.h"
#include "base/scope_exit.h"

namespace kestrune::app {
namespace {

constexpr size_t kMostCachedStatements = 64;

// Places count from 1. Booleans are stored as 0 or 1 and so come back from columnValue as
// integers.
int bindValue(sqlite3_stmt* statement, int place, const Value& value) {
  if (value.IsNull()) return sqlite3_bind_null(statement, place);
  if (value.IsBool()) return sqlite3_bind_int(statement, place, value.AsBool());
  if (value.IsInt()) return sqlite3_bind_int64(statement, place, value.AsInt());
  if (value.IsFloat()) return sqlite3_bind_double(statement, place, value.AsDouble());
  const std::string text = value.ToString();
  // SQLITE_TRANSIENT makes SQLite take its own copy, which it needs because the text dies on
  // return, before the statement is stepped.
  return sqlite3_bind_text64(statement, place, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
}

Value columnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    default:
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // The length comes from SQLite, so text with a zero byte inside is not cut short.
      return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
  }
}

}  // namespace

// sqlite3_close_v2 puts off the closing until the last statement is finalized, so cached
// statements may outlive this call.
void SqlConnection::Release::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
void SqlConnection::Release::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

Result<SqlConnection> SqlConnection::open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open(fromPath(path).toUtf8().constData(), &handle);
  SqlConnection connection;
  // SQLite usually gives a handle even when opening fails. Owning it before the check gets it
  // closed and lets lastError read its message.
  connection.m_handle.reset(handle);
  if (code != SQLITE_OK) return connection.lastError();
  return connection;
}

Result<ValueList> SqlConnection::query(const std::string& sql, const ValueList& values) {
  sqlite3_stmt* statement = TRY(prepare(sql));
  // Runs on every way out, so a failed query does not leave a cached statement halfway. A reset
  // keeps the bindings, so callers must give a value for each placeholder.
  const ScopeExit rewind([statement] { sqlite3_reset(statement); });
  int place = 0;
  for (const Value& value : values) {
    if (bindValue(statement, ++place, value) != SQLITE_OK) return lastError();
  }
  ValueList rows;
  for (;;) {
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) return rows;
    if (code != SQLITE_ROW) return lastError();
    Value& row = rows.emplace_back();
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      row.Set(sqlite3_column_name(statement, column), columnValue(statement, column));
    }
  }
}

Status SqlConnection::execute(const std::string& sql, const ValueList& values) {
  TRY(query(sql, values));
  return {};
}

Status SqlConnection::transaction(const std::function<Status()>& body) {
  // Takes the write lock at the start, so the body does not read first and then fail to become a
  // writer. Calls cannot be nested, as SQLite refuses a BEGIN inside a transaction.
  TRY(execute("BEGIN IMMEDIATE"));
  Status status = body();
  if (status) status = execute("COMMIT");
  // Some errors have rolled back already.
  if (!status && sqlite3_get_autocommit(m_handle.get()) == 0) TRY(execute("ROLLBACK"));
  return status;
}

// Compiles only the first statement in the text, so each call must pass one statement.
Result<sqlite3_stmt*> SqlConnection::prepare(const std::string& sql) {
  if (const auto known = m_statements.find(sql); known != m_statements.end())
    return known->second.get();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(m_handle.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    return lastError();
  // Clearing finalizes all cached statements, so a pointer from an earlier call must not be used
  // after this one. The new statement is not in the map yet and survives.
  if (m_statements.size() >= kMostCachedStatements) m_statements.clear();
  m_statements[sql].reset(statement);
  return statement;
}

Failure SqlConnection::lastError() const {
  return Fail("database: {}", sqlite3_errmsg(m_handle.get()));
}

}  // namespace kestrune::app
