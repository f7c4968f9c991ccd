// The database's tables. Each column names the record field that it holds, so one description
// gives a table's SQL, its writes and its reads.
#pragma once

#include <span>

#include "app/database/sql_connection.h"
#include "app/models/profile.h"

namespace kestrune::app {

struct Column {
  enum class Form {
    text,
    integer,
    boolean,
    time,          // whole seconds since the Unix epoch
    milliseconds,  // of a field that counts microseconds
    json,
    groupType,  // a text, read in any of its spellings
  };

  const char* name;
  const char* field;  // the key in the encoded record
  Form form;
  const char* constraints;

  std::string definition() const;
};

struct Table {
  const char* name;
  std::span<const Column> columns;  // the first is the primary key

  std::string createStatement() const;
  // Inserts an encoded record, or replaces the row with its key.
  Status upsert(SqlConnection& db, const Value& record) const;
  // A row as an encoded record. What is no column of this table passes unchanged.
  Result<Value> recordOf(const Value& row) const;
};

extern const Table kProfilesTable;
extern const Table kScriptsTable;
extern const Table kRulesTable;
extern const Table kLinksTable;
extern const Table kProxyGroupsTable;
extern const Table kIconsTable;

template <typename R>
Result<QList<R>> selectRecords(SqlConnection& db, const Table& table, const std::string& sql,
                               const ValueList& values = {}) {
  const ValueList rows = TRY(db.query(sql, values));
  QList<R> records;
  for (const Value& row : rows) {
    const Value encoded = TRY(table.recordOf(row), table.name);
    records << TRY(DecodeAs<R>(encoded), table.name);
  }
  return records;
}

// Makes these the only links, with order keys that follow the list.
Status replaceLinks(SqlConnection& db, const QList<ProfileRuleLink>& links);

}  // namespace kestrune::app
