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
  // A field whose default would make its row another record, as a rule's type would: a row whose
  // value there can't be read is left out.
  const char* vitalField = nullptr;

  std::string createStatement() const;
  // Inserts an encoded record, or replaces the row with its key. Given the record that the row was
  // read as, a field that still holds what it was read as keeps the row's stored value, which this
  // build may not have been able to read, as one that a later release stored.
  Status upsert(SqlConnection& db, const Value& record, const Value& readAs = {}) const;
  // A row as an encoded record. What is no column of this table passes unchanged.
  Result<Value> recordOf(const Value& row) const;
  // The same, where a column that can't be read is left out and its fault noted.
  Value readableRecordOf(const Value& row, std::vector<Error>& faults) const;
};

extern const Table kProfilesTable;
extern const Table kScriptsTable;
extern const Table kRulesTable;
extern const Table kLinksTable;
extern const Table kProxyGroupsTable;
extern const Table kIconsTable;

// Logs what of a row could not be read, and whether the row was left out for it.
void noteUnreadValues(const Table& table, const Value& row, const std::vector<Error>& faults,
                      bool leftOut = false);

// Whether the record's `field` reads as stored, rather than as its default.
template <typename R>
bool readsAsStored(const Value& record, const char* field) {
  const Value& value = record[field];
  ValueMap alone;
  alone.Set(field, value);
  R probe;
  return !value.IsNull() && Decode(Value(std::move(alone)), probe);
}

// A value that can't be read, as one that a later release stored or a hand edit broke, is left at
// its default, with a warning: one value must not make every row of the table unreadable. Where it
// is the table's vital field, the row is left out.
template <typename R>
Result<QList<R>> selectRecords(SqlConnection& db, const Table& table, const std::string& sql,
                               const ValueList& values = {}) {
  const ValueList rows = TRY(db.query(sql, values));
  QList<R> records;
  for (const Value& row : rows) {
    std::vector<Error> faults;
    R record;
    const Value encoded = table.readableRecordOf(row, faults);
    if (const Status read = Decode(encoded, record); !read) faults.push_back(read.error());
    const bool leftOut =
        table.vitalField != nullptr && !readsAsStored<R>(encoded, table.vitalField);
    if (leftOut && faults.empty()) faults.emplace_back(fmt::format("no {}", table.vitalField));
    if (!faults.empty()) noteUnreadValues(table, row, faults, leftOut);
    if (!leftOut) records << std::move(record);
  }
  return records;
}

// Makes these the only links, with order keys that follow the list.
Status replaceLinks(SqlConnection& db, const QList<ProfileRuleLink>& links);

}  // namespace kestrune::app
