/*
 * Describes each table as an array of columns, and builds from it the SQL and the conversions
 * between encoded records and rows. toStored() and fromStored() translate one value by its
 * column's form and pass null through. upsert() sends a record's fields through the first, and
 * readableRecordOf() sends a row's columns through the second, collecting faults; recordOf() is
 * the strict variant, which fails with the first of them. replaceLinks() rewrites a whole table by
 * way of upsert().
 */
#include "app/database/tables.h"

#include <algorithm>
#include <limits>

#include "app/database/order_keys.h"
#include "app/models/app_log.h"
#include "base/json.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

using enum Column::Form;

constexpr char kRequiredColumn[] = "NOT NULL";
constexpr char kOptionalColumn[] = "NULL";
// SQLite applies a default only where an insert leaves the column out. upsert() names every
// column, so a null field fails at NOT NULL instead of taking the default.
constexpr char kEmptyText[] = "NOT NULL DEFAULT ''";
constexpr char kZero[] = "NOT NULL DEFAULT 0";
constexpr char kUnsetOverride[] = "NOT NULL DEFAULT 'defaultValue'";
// A row with null here belongs to no profile, and no profile's deletion removes it. SQLite acts on
// the reference only while foreign keys are enabled on the connection.
constexpr char kOwningProfile[] = "NULL REFERENCES profiles (id) ON DELETE CASCADE";

constexpr Column kProfileColumns[] = {
    {"id", "id", integer, kRequiredColumn},
    {"label", "label", text, kRequiredColumn},
    {"current_group_name", "currentGroupName", text, kOptionalColumn},
    {"url", "url", text, kRequiredColumn},
    {"last_update_date", "lastUpdateDate", time, kOptionalColumn},
    {"overwrite_type", "overwriteType", text, kRequiredColumn},
    {"script_id", "scriptId", integer, kOptionalColumn},
    {"auto_update_duration_millis", "autoUpdateDuration", milliseconds, kRequiredColumn},
    {"subscription_info", "subscriptionInfo", json, kOptionalColumn},
    {"auto_update", "autoUpdate", boolean, kRequiredColumn},
    {"selected_map", "selectedMap", json, kRequiredColumn},
    {"unfold_set", "unfoldSet", json, kRequiredColumn},
    {"include_keyword", "includeKeyword", text, kEmptyText},
    {"exclude_keyword", "excludeKeyword", text, kEmptyText},
    {"maximum", "maximum", integer, kZero},
    {"user_agent", "userAgent", text, kEmptyText},
    {"udp_relay", "udpRelay", text, kUnsetOverride},
    {"allow_insecure", "allowInsecure", text, kUnsetOverride},
    {"tcp_fast_open", "tcpFastOpen", text, kUnsetOverride},
    {"order", "order", integer, kOptionalColumn},
};

constexpr Column kScriptColumns[] = {
    {"id", "id", integer, kRequiredColumn},
    {"label", "label", text, kRequiredColumn},
    {"last_update_time", "lastUpdateTime", time, kRequiredColumn},
};

constexpr Column kRuleColumns[] = {
    {"id", "id", integer, kRequiredColumn},
    {"rule_action", "ruleAction", text, kRequiredColumn},
    {"content", "content", text, kOptionalColumn},
    {"rule_target", "ruleTarget", text, kOptionalColumn},
    {"rule_provider", "ruleProvider", text, kOptionalColumn},
    {"sub_rule", "subRule", text, kOptionalColumn},
    {"no_resolve", "noResolve", boolean, kZero},
    {"src", "src", boolean, kZero},
};

constexpr Column kLinkColumns[] = {
    {"id", "id", text, kRequiredColumn},
    {"profile_id", "profileId", integer, kOwningProfile},
    {"rule_id", "ruleId", integer, "NOT NULL REFERENCES rules (id) ON DELETE CASCADE"},
    {"scene", "scene", text, kOptionalColumn},
    {"order", "order", text, kOptionalColumn},
};

constexpr Column kProxyGroupColumns[] = {
    {"id", "id", integer, kRequiredColumn},
    {"profile_id", "profileId", integer, kOwningProfile},
    {"name", "name", text, kRequiredColumn},
    {"type", "type", groupType, kRequiredColumn},
    {"proxies", "proxies", json, kOptionalColumn},
    {"use", "use", json, kOptionalColumn},
    {"url", "url", text, kOptionalColumn},
    {"interval", "interval", integer, kOptionalColumn},
    {"timeout", "timeout", integer, kOptionalColumn},
    {"max_failed_times", "max-failed-times", integer, kOptionalColumn},
    {"lazy", "lazy", boolean, kOptionalColumn},
    {"disable_u_d_p", "disable-udp", boolean, kOptionalColumn},
    {"filter", "filter", text, kOptionalColumn},
    {"exclude_filter", "exclude-filter", text, kOptionalColumn},
    {"exclude_type", "exclude-type", text, kOptionalColumn},
    {"expected_status", "expected-status", text, kOptionalColumn},
    {"include_all", "include-all", boolean, kOptionalColumn},
    {"include_all_proxies", "include-all-proxies", boolean, kOptionalColumn},
    {"include_all_providers", "include-all-providers", boolean, kOptionalColumn},
    {"hidden", "hidden", boolean, kOptionalColumn},
    {"icon", "icon", text, kOptionalColumn},
    {"order", "order", text, kOptionalColumn},
};

constexpr Column kIconColumns[] = {
    {"url", "url", text, kRequiredColumn},
    {"last_accessed", "lastAccessed", integer, kRequiredColumn},
};

Result<Value> toStored(const Column& column, const Value& field) {
  if (field.IsNull()) return field;
  switch (column.form) {
    case time: {
      // Down to the second that it falls in, where a division would go up before 1970.
      const qint64 milliseconds = TRY(DecodeAs<QDateTime>(field)).toMSecsSinceEpoch();
      // Integer division rounds toward zero, so a negative remainder takes off one more second:
      // -1500 ms gives -1 - 1 = -2, while -2000 ms stays at -2.
      return Value(milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0));
    }
    case milliseconds:
      // Microseconds become milliseconds and the rest is dropped: 1500999 is stored as 1500 and
      // read back as 1500000.
      return Value(field.AsInt() / 1000);
    case json:
      return Value(ToJson(field));
    default:
      return field;
  }
}

Result<Value> fromStored(const Column& column, const Value& stored) {
  if (stored.IsNull()) return stored;
  switch (column.form) {
    case text:
      return Value(stored.ToString());
    case json:
      return ParseJson(stored.ToString());
    case groupType:
      return Encode(TRY(parseGroupType(textOf(stored))));
    default:
      break;
  }
  // A number may come back as text: '12' reads as 12, and text that can't be parsed as a whole
  // number fails the column.
  const int64_t number =
      stored.IsString() ? TRY(ParseInt<int64_t>(stored.AsString())) : stored.AsInt();
  if (column.form == boolean) return Value(number != 0);
  if (column.form == time) return Encode(QDateTime::fromSecsSinceEpoch(number, Qt::UTC));
  if (column.form != milliseconds) return Value(number);
  // In whole numbers: a double holds microseconds exactly only up to 2^53.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 1000;
  // The clamp keeps the product within 64 bits: kMost is 9223372036854775, and anything above it
  // reads as 9223372036854775000 instead of overflowing.
  return Value(std::clamp(number, -kMost, kMost) * 1000);
}

}  // namespace

// The extern declarations in the header give these constants external linkage; constexpr alone
// would keep each of them private to this source file.
constexpr Table kProfilesTable{"profiles", kProfileColumns};
constexpr Table kScriptsTable{"scripts", kScriptColumns};
// The last value names the record's field, not the column rule_action, because it is looked up in
// the encoded record.
constexpr Table kRulesTable{"rules", kRuleColumns, "ruleAction"};
constexpr Table kLinksTable{"profile_rule_mapping", kLinkColumns};
constexpr Table kProxyGroupsTable{"proxy_groups", kProxyGroupColumns};
constexpr Table kIconsTable{"icon_records", kIconColumns};

// For auto_update this gives "auto_update" INTEGER NOT NULL CHECK ("auto_update" IN (0, 1)). A
// null passes the check, so optional booleans can use it too. The quotes are needed for names such
// as order, which is an SQL keyword.
std::string Column::definition() const {
  const bool isText = form == text || form == json || form == groupType;
  const std::string check = form == boolean ? fmt::format(R"( CHECK ("{}" IN (0, 1)))", name) : "";
  return fmt::format(R"("{}" {} {}{})", name, isText ? "TEXT" : "INTEGER", constraints, check);
}

// A table that already exists is left as it is. A column added or renamed in the arrays above
// therefore doesn't reach an existing database through this statement, while upsert() names it at
// once.
std::string Table::createStatement() const {
  std::string sql = fmt::format(R"(CREATE TABLE IF NOT EXISTS "{}" ()", name);
  for (const Column& column : columns) sql += column.definition() + ", ";
  return sql + fmt::format(R"(PRIMARY KEY ("{}"));)", columns.front().name);
}

Status Table::upsert(SqlConnection& db, const Value& record, const Value& readAs) const {
  const Column& key = columns.front();
  ValueList stored;
  // If no row has this key, `stored` stays empty and each value is taken from the record.
  if (!readAs.IsNull()) {
    stored = TRY(db.query(fmt::format(R"(SELECT * FROM "{}" WHERE "{}" = ?)", name, key.name),
                          {TRY(toStored(key, record[key.field]))}));
  }
  std::vector<std::string> names;
  std::vector<std::string> updates;
  ValueList values;
  for (const Column& column : columns) {
    names.push_back(fmt::format(R"("{}")", column.name));
    updates.push_back(fmt::format("{0} = excluded.{0}", names.back()));
    // The comparison is between encoded fields, not stored values. A column that was read as its
    // default and not changed since compares equal, so its raw value goes back without passing
    // through toStored(); a changed field replaces it.
    const bool unchanged = !stored.empty() && record[column.field] == readAs[column.field];
    values.push_back(unchanged ? stored.front()[column.name]
                               : TRY(toStored(column, record[column.field])));
  }
  const std::vector<std::string> places(columns.size(), "?");
  // The conflict clause updates the row in place. INSERT OR REPLACE would delete it first, and
  // with foreign keys enabled ON DELETE CASCADE would then remove the rows that refer to it, such
  // as a profile's links.
  return db.execute(
      fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}", name,
                  Join(names, ", "), Join(places, ", "), names.front(), Join(updates, ", ")),
      values);
}

Result<Value> Table::recordOf(const Value& row) const {
  std::vector<Error> faults;
  Value record = readableRecordOf(row, faults);
  if (!faults.empty()) return Fail(faults.front());
  return record;
}

Value Table::readableRecordOf(const Value& row, std::vector<Error>& faults) const {
  // Starting from a copy lets extra columns of a query through. It also leaves the raw columns
  // whose names differ from their fields, so current_group_name stays beside currentGroupName.
  Value record = row;
  for (const Column& column : columns) {
    Result<Value> field = fromStored(column, row[column.name]);
    if (field) {
      record.Set(column.field, std::move(*field));
    } else {
      faults.push_back(field.error().Wrap(column.name));
      // Needed where column and field share a name, as with proxies: the copy would otherwise
      // still hold the raw text that could not be read.
      record.Erase(column.field);
    }
  }
  return record;
}

void noteUnreadValues(const Table& table, const Value& row, const std::vector<Error>& faults,
                      bool leftOut) {
  QStringList texts;
  for (const Error& fault : faults) texts << toQString(fault);
  const char* outcome = leftOut ? "left out, as what can't be read would make it another"
                                : "read as the default in place of what can't be read";
  printLog(qformat("{} {}: {} ({})", table.name, row[table.columns.front().name].ToString(),
                   outcome, texts.join("; ")),
           LogLevel::warning);
}

// The old links go first, so those not in the list disappear. No transaction is opened here: the
// caller's is what brings the old links back if a later step fails.
Status replaceLinks(SqlConnection& db, const QList<ProfileRuleLink>& links) {
  TRY(db.execute("DELETE FROM profile_rule_mapping"));
  const QStringList keys = generateOrderKeys(links.size());
  for (qsizetype i = 0; i < links.size(); ++i) {
    Value record = Encode(links[i]);
    // The id is derived from the link itself, so a link listed twice ends up as one row, with the
    // order key of its later position.
    record.Set("id", toValue(profileRuleLinkKey(links[i])));
    record.Set("order", toValue(keys[i]));
    TRY(kLinksTable.upsert(db, record));
  }
  return {};
}

}  // namespace kestrune::app
