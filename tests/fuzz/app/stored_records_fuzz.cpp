// The app's database as a crash, a full disk or an older build may leave it: any row is turned into
// its record, and a record that reads must read back the same once it is written again. The
// settings, kept as one JSON text, likewise.
#include "app/database/tables.h"
#include "app/models/config.h"
#include "base/json.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

SqlConnection& Database() {
  static SqlConnection& db = []() -> SqlConnection& {
    auto& opened = *new SqlConnection(*SqlConnection::open(":memory:"));
    for (const Table* table : {&kProfilesTable, &kScriptsTable, &kRulesTable}) {
      if (!opened.execute(table->createStatement())) std::abort();
    }
    return opened;
  }();
  return db;
}

// What SQLite gives: numbers, texts and nulls.
Value AsRow(const Value& input) {
  Value row = ValueMap();
  for (const auto& [name, value] : input.AsMap()) {
    row.Set(name, value.IsMap() || value.IsList() || value.IsBool() ? Value(ToJson(value)) : value);
  }
  return row;
}

// A query may join other tables' columns to the row, which the table does not keep.
template <typename R>
void RoundTrip(const Table& table, const Value& input) {
  Value row = ValueMap();
  for (const Column& column : table.columns) {
    if (const Value* value = input.Find(column.name)) row.Set(column.name, *value);
  }
  const Result<Value> encoded = table.recordOf(row);
  if (!encoded) return;
  const Result<R> record = DecodeAs<R>(*encoded);
  if (!record) return;
  SqlConnection& db = Database();
  if (!db.execute(fmt::format(R"(DELETE FROM "{}")", table.name))) std::abort();
  if (!table.upsert(db, Encode(*record))) return;  // a constraint of the table
  const auto again = selectRecords<R>(db, table, fmt::format(R"(SELECT * FROM "{}")", table.name));
  if (!again || again->size() != 1 || !(again->front() == *record)) std::abort();
}

template <typename R>
void Read(const Table& table, const Value& row) {
  if (const Result<Value> encoded = table.recordOf(row)) (void)DecodeAs<R>(*encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Result<Value> parsed = ParseJson({reinterpret_cast<const char*>(data), size});
  if (!parsed || !parsed->IsMap()) return 0;

  if (const Result<Config> config = DecodeAs<Config>(*parsed)) {
    const Result<Config> again = DecodeAs<Config>(Encode(*config));
    if (!again || !(*again == *config)) std::abort();
  }

  const Value row = AsRow(*parsed);
  RoundTrip<Profile>(kProfilesTable, row);
  RoundTrip<Script>(kScriptsTable, row);
  RoundTrip<Rule>(kRulesTable, row);
  Read<ProfileRuleLink>(kLinksTable, row);
  Read<ProxyGroup>(kProxyGroupsTable, row);
  return 0;
}
