/*
 * Reads the version number that the file carries and takes the file to kSchemaVersion in one
 * transaction. A file at version 0 gets all tables and indexes at once; an older one passes
 * through the steps that its version lacks, oldest first. The new number is written last in the
 * same transaction, so a failed step leaves both the tables and the number as they were.
 */
#include "app/database/schema.h"

#include <algorithm>

#include "app/database/tables.h"
#include "app/models/app_log.h"
#include "app/models/rule_text.h"

namespace kestrune::app {
namespace {

constexpr char kRuleTargetIndex[] = "CREATE INDEX idx_rule_target ON rules (rule_target)";

Status createSchema(SqlConnection& db) {
  for (const Table* table : {&kProfilesTable, &kScriptsTable, &kRulesTable, &kLinksTable,
                             &kProxyGroupsTable, &kIconsTable}) {
    TRY(db.execute(table->createStatement()));
  }
  TRY(db.execute(kRuleTargetIndex));
  TRY(db.execute(
      R"(CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, "order"))"));
  TRY(db.execute(
      R"(CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, "order"))"));
  return db.execute("CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)");
}

// Version 1 numbered the links, highest first. Every link is written again, so one that can't be
// read wholly fails the upgrade: at its defaults it would move to the list that all profiles share.
Status reorderProfileRuleLinks(SqlConnection& db) {
  // Rows come in the order that version 1 showed them, so their position in the list now carries
  // the order. Links with equal numbers go by the higher id first.
  const ValueList rows =
      TRY(db.query(R"(SELECT * FROM profile_rule_mapping ORDER BY scene, "order" DESC, id DESC)"));
  QList<ProfileRuleLink> links;
  for (const Value& row : rows)
    links << TRY(DecodeAs<ProfileRuleLink>(TRY(kLinksTable.recordOf(row))), kLinksTable.name);
  return replaceLinks(db, links);
}

// Version 1 kept each rule as one text.
Status migrateRulesTable(SqlConnection& db) {
  const ValueList columns = TRY(db.query("PRAGMA table_info(rules)"));
  if (columns.empty()) return db.execute(kRulesTable.createStatement());
  const auto isNew = [](const Value& column) { return column["name"] == "rule_action"; };
  if (std::ranges::any_of(columns, isNew)) return {};

  // Read before the table is altered, since dropping the value column below discards the texts.
  const ValueList rows = TRY(db.query("SELECT id, value FROM rules"));
  for (const char* column :
       {"rule_action TEXT NOT NULL DEFAULT ''", "content TEXT", "rule_target TEXT",
        "rule_provider TEXT", "sub_rule TEXT", "no_resolve INTEGER NOT NULL DEFAULT 0",
        "src INTEGER NOT NULL DEFAULT 0"}) {
    TRY(db.execute(fmt::format("ALTER TABLE rules ADD COLUMN {}", column)));
  }
  TRY(db.execute("ALTER TABLE rules DROP COLUMN value"));
  for (const Value& row : rows) {
    if (!row["id"].IsInt() || !row["value"].IsString())
      return Fail("rule {} is damaged", row["id"]);
    // The rule keeps its id, so links that refer to it still hold.
    const Result<Rule> rule = parseRule(textOf(row["value"]), row["id"].AsInt());
    if (!rule && rule.error().Is(kErrUnknownRuleType)) {
      // Kept as written and under no type, so that no read takes it for a rule of another type.
      printLog(qformat("{}: kept as it is and left out", rule.error()), LogLevel::warning);
      TRY(db.execute("UPDATE rules SET content = ? WHERE id = ?", {row["value"], row["id"]}));
      continue;
    }
    TRY(kRulesTable.upsert(db, Encode(TRY(rule))));
  }
  return db.execute(kRuleTargetIndex);
}

Status addProfileColumns(SqlConnection& db, std::initializer_list<std::string_view> names) {
  // The definitions come from kProfilesTable, so an upgraded column is declared like a new one.
  // Names that the table does not list are passed over.
  for (const Column& column : kProfilesTable.columns) {
    if (std::ranges::count(names, column.name) == 0) continue;
    TRY(db.execute(fmt::format(R"(ALTER TABLE "profiles" ADD COLUMN {};)", column.definition())));
  }
  return {};
}

Status upgradeFrom(SqlConnection& db, int64_t version) {
  if (version < 2) {
    TRY(db.execute(kProxyGroupsTable.createStatement()));
    TRY(db.execute(kIconsTable.createStatement()));
    TRY(reorderProfileRuleLinks(db));
    TRY(migrateRulesTable(db));
  }
  // A version 2 file starts here and gets both column sets; a version 3 file gets only the five
  // below.
  if (version < 3) TRY(addProfileColumns(db, {"include_keyword", "exclude_keyword"}));
  return addProfileColumns(
      db, {"maximum", "user_agent", "udp_relay", "allow_insecure", "tcp_fast_open"});
}

}  // namespace

Status upgradeSchema(SqlConnection& db) {
  // SQLite reports 0 for a file whose user_version was never set, which is how a new database is
  // told apart.
  const int64_t version = TRY(db.query("PRAGMA user_version;")).front()["user_version"].AsInt();
  if (version == kSchemaVersion) return {};
  if (version > kSchemaVersion)
    return Fail("Database version {} is newer than {}.", version, kSchemaVersion);
  return db.transaction([&]() -> Status {
    TRY(version == 0 ? createSchema(db) : upgradeFrom(db, version));
    // SQLite keeps user_version in the database file, so a rollback takes it back too.
    return db.execute(fmt::format("PRAGMA user_version = {};", kSchemaVersion));
  });
}

}  // namespace kestrune::app
