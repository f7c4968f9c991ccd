/*
 * Exercises the database on real files in a temporary folder. Most tests write rows through a
 * plain SQL connection, as another release or a hand edit would, then read them through
 * AppDatabase, or the other way round. They cover whole round trips, upgrades that either finish
 * or leave the file as it was, values that can't be read, and the profile list on top with its
 * return to the stored state. The last one checks the order keys by themselves.
 */
#include "app/database/app_database.h"

#include "app/database/order_keys.h"
#include "app/database/profile_list.h"
#include "app/database/sql_connection.h"
#include "app/models/rule_text.h"
#include "base/text.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::Must;

// A version 1 file with one profile and three rules in its custom list. Each rule is a single text
// here, links have integer orders, and one link has an id that doesn't follow the pattern of the
// others. Semicolons separate the statements for `sql`, so no value may contain one.
constexpr char kVersion1[] = R"(
    CREATE TABLE profiles (id INTEGER PRIMARY KEY, label TEXT, current_group_name TEXT, url TEXT,
      last_update_date INTEGER, overwrite_type TEXT, script_id INTEGER, auto_update_duration_millis INTEGER,
      subscription_info TEXT, auto_update INTEGER, selected_map TEXT, unfold_set TEXT, "order" INTEGER);
    CREATE TABLE scripts (id INTEGER PRIMARY KEY, label TEXT, last_update_time INTEGER);
    CREATE TABLE rules (id INTEGER PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE profile_rule_mapping (id TEXT PRIMARY KEY, profile_id INTEGER, rule_id INTEGER, scene TEXT, "order" INTEGER);
    INSERT INTO profiles VALUES (1, 'old', NULL, '', 1704067200, 'custom', NULL, 60000, NULL, 1, '{}', '[]', NULL);
    INSERT INTO rules VALUES (7, 'GEOIP,LAN,DIRECT,no-resolve'), (8, 'NOT,((DST-PORT,1)),REJECT'),
      (6, 'LATER-TYPE,a.com,DIRECT');
    INSERT INTO profile_rule_mapping VALUES ('x', 1, 7, 'custom', 1), ('1_8_custom', 1, 8, 'custom', 2),
      ('1_6_custom', 1, 6, 'custom', 3);
    PRAGMA user_version = 1)";

class Database : public testing::Test {
 protected:
  // Gives the first value of the last statement.
  Value sql(std::string_view script) {
    // A connection of its own, which neither creates the schema nor upgrades it, so a test sees
    // and changes the file exactly as it is. No rows give a null Value.
    SqlConnection db = Must(SqlConnection::open(toPath(path)));
    ValueList rows;
    for (const std::string_view statement : Split(script, ";"))
      rows = Must(db.query(std::string(statement)));
    return rows.empty() ? Value() : rows[0].AsMap().begin()->second;
  }
  // Each call makes a new AppDatabase, so it opens the file again, upgrades it if need be, and
  // can't answer from anything held in memory.
  Result<QList<Profile>> stored() { return await(AppDatabase(path).selectProfiles()); }

  // Must stay above `path`, which is initialised from it.
  const test::TempDir folder;
  const QString path = fromPath(folder / "database.sqlite");
  AppState state;
};

TEST_F(Database, RecordsComeBackWholeAndAProfileTakesItsOwnAlong) {
  // The id is 2^53 + 1, the first whole number that a double can't hold, so a detour through
  // floating point would change it. The label has both kinds of quote and a character outside
  // ASCII.
  const Profile profile{.id = 9007199254740993,
                        .label = "it's \"名\"",
                        .currentGroupName = "g",
                        .url = "u",
                        .lastUpdateDate = QDateTime::fromSecsSinceEpoch(1704067200),
                        .autoUpdateDuration = std::chrono::milliseconds(INT64_MAX / 1000),
                        .subscriptionInfo = {{1, 2, 9007199254740993, 4}},
                        .autoUpdate = false,
                        .selectedMap = {{"g", "n"}},
                        .unfoldSet = {"a", "b"},
                        .overwriteType = OverwriteType::custom,
                        .maximum = 3,
                        .udpRelay = TriState::disabled,
                        .scriptId = 5,
                        .order = 0};
  const ProxyGroup group{.profileId = profile.id,
                         .id = 1,
                         .name = "g",
                         .type = GroupType::LoadBalance,
                         .proxies = QStringList{"n"},
                         .lazy = false,
                         .disableUDP = true,
                         .maxFailedTimes = 2,
                         .order = "a0"};
  // Rule 3 is linked twice: by the profile's custom list, and by a link without a profile, which
  // all profiles share. The script's time of -1500 ms has to round down to -2 s; cutting off the
  // fraction would give -1 s.
  AppDatabase database(path);
  Must(await(
      database.importAll({.profiles = {profile},
                          .scripts = {{4, "s", QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC)}},
                          .rules = {{.id = 3, .content = "a"}},
                          .links = {{profile.id, 3, RuleScene::custom}, {.ruleId = 3}},
                          .proxyGroups = {group}})));
  // buildSetupState takes the overwrite type from the state, not from the file, so without this
  // the custom rules and groups wouldn't be read.
  state.profiles.set(Must(stored()));
  EXPECT_EQ(state.profiles.get(), QList{profile});
  // In the whole second that it falls in, also before 1970.
  EXPECT_EQ(Must(await(database.selectScripts())),
            QList{(Script{4, "s", QDateTime::fromSecsSinceEpoch(-2, Qt::UTC)})});
  const SetupState setup = Must(await(database.buildSetupState(state, profile.id)));
  EXPECT_EQ(setup.proxyGroups, QList{group});
  // The link was given no order: "a0" is the key that writing it produced.
  EXPECT_EQ(setup.rules, (QList{Rule{.id = 3, .content = "a", .order = "a0"}}));

  Must(await(database.replaceProfiles({})));
  // What is left is the shared link, whose id is the rule's id alone; the rule's link to the
  // deleted profile is gone.
  EXPECT_EQ(sql("SELECT group_concat(id) FROM profile_rule_mapping"), "3");
  EXPECT_EQ(sql("SELECT count(*) FROM proxy_groups"), 0);
}

TEST_F(Database, EveryOlderVersionIsUpgraded) {
  sql(kVersion1);
  const Profile expected{.id = 1,
                         .label = "old",
                         .lastUpdateDate = QDateTime::fromSecsSinceEpoch(1704067200),
                         .autoUpdateDuration = std::chrono::minutes(1),
                         .overwriteType = OverwriteType::custom};
  EXPECT_EQ(Must(stored()), QList{expected});
  state.profiles.set({expected});
  QStringList rules;
  // The new AppDatabase finds the file already upgraded by `stored` above. Rule 8 had the old
  // order 2 and rule 7 the old order 1, yet 8 comes first in the result.
  const SetupState setup = Must(await(AppDatabase(path).buildSetupState(state, 1)));
  for (const Rule& rule : setup.rules) rules << ruleText(rule);
  // A rule of a type that this build doesn't know is kept as written, and left out.
  EXPECT_EQ(rules.join(' '), "NOT,((DST-PORT,1)),REJECT GEOIP,LAN,DIRECT,no-resolve");
  EXPECT_EQ(sql("SELECT content FROM rules WHERE id = 6"), "LATER-TYPE,a.com,DIRECT");

  // Rebuilds older files out of the upgraded one by dropping the columns that they lacked. Each
  // pass ends at version 4 with all columns back, so the pass for version 2 has to drop these five
  // again and the two keyword columns as well.
  QStringList newer = {"maximum", "user_agent", "udp_relay", "allow_insecure", "tcp_fast_open"};
  for (const int version : {3, 2}) {
    for (const QString& column : newer)
      sql(fmt::format("ALTER TABLE profiles DROP COLUMN {}", column));
    sql(fmt::format("PRAGMA user_version = {}", version));
    // This read is what upgrades the file, so it has to come before the version is checked.
    // Columns that were dropped and added again must read as the defaults in `expected`.
    EXPECT_EQ(Must(stored()), QList{expected});
    EXPECT_EQ(sql("PRAGMA user_version"), 4);
    newer << "include_keyword"
          << "exclude_keyword";
  }
}

TEST_F(Database, AFailedUpgradeAndANewerFileLeaveItUntouched) {
  sql(kVersion1);
  for (const char* change :
       {"INSERT INTO rules VALUES (9, 'DOMAIN')", "DELETE FROM rules; PRAGMA user_version = 5"}) {
    // The first change adds a rule that is a bare type, which the upgrade can't split up. The
    // second removes all rules, that one included, so that the version number 5, above the current
    // 4, is the sole reason left to refuse.
    sql(change);
    // Read after the change and before the attempt. Comparing all bytes also shows a version
    // number or a table that a failed upgrade had left behind.
    const std::string before = Must(platform::ReadFile(toPath(path)));
    EXPECT_FALSE(stored()) << change;
    EXPECT_TRUE(Must(platform::ReadFile(toPath(path))) == before) << change;
  }
}

// The upgrade writes every link again: one whose profile or rule can't be read must not come back
// in the list that all profiles share, or under another rule.
TEST_F(Database, AnUpgradeRefusesALinkWhoseKeysCannotBeRead) {
  sql(kVersion1);
  // SQLite keeps text that isn't a number as text even in an INTEGER column, so such a row can
  // exist.
  sql("UPDATE profile_rule_mapping SET profile_id = 'one' WHERE id = 'x'");
  const std::string before = Must(platform::ReadFile(toPath(path)));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(Must(platform::ReadFile(toPath(path))) == before);
}

// A value that this build can't read, as a later release or a hand edit leaves, is that value's
// default alone: the rest of its row, and every other row, read as stored.
TEST_F(Database, AValueThatCannotBeReadFallsBackAlone) {
  // On a folder without a file this creates one with the current schema, which the inserts below
  // need.
  EXPECT_EQ(Must(stored()), QList<Profile>());
  // In profile 1 the overwrite type, the selected map, the maximum and the UDP relay can't be
  // read; profile 2 is sound. The group has an unknown type, rule 5 an unknown action, and rule 6
  // no content.
  sql(R"(INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis,
           auto_update, selected_map, unfold_set, maximum, udp_relay, "order")
         VALUES (1, 'mine', 'u', 'merge', 60000, 0, '{broken', '["g"]', 'lots', 'auto', 0),
                (2, 'other', '', 'custom', 60000, 1, '{}', '[]', 2, 'enabled', 1);
       INSERT INTO proxy_groups (id, profile_id, name, type, proxies, "order")
         VALUES (4, 2, 'g', 'smart', '["n"]', 'a0');
       INSERT INTO rules (id, rule_action, content, rule_target)
         VALUES (5, 'LATER_TYPE', 'a.com', 'DIRECT'), (6, 'MATCH', NULL, 'DIRECT');
       INSERT INTO profile_rule_mapping (id, profile_id, rule_id, scene, "order")
         VALUES ('2_5_custom', 2, 5, 'custom', 'a0'), ('2_6_custom', 2, 6, 'custom', 'a1'))");
  // The four unreadable fields are left out here, and so expected at their defaults, while the
  // label, the durations and the unfold set from the same row come through.
  const Profile mine{.id = 1,
                     .label = "mine",
                     .url = "u",
                     .autoUpdateDuration = std::chrono::minutes(1),
                     .autoUpdate = false,
                     .unfoldSet = {"g"},
                     .order = 0};
  const Profile other{.id = 2,
                      .label = "other",
                      .autoUpdateDuration = std::chrono::minutes(1),
                      .overwriteType = OverwriteType::custom,
                      .maximum = 2,
                      .udpRelay = TriState::enabled,
                      .order = 1};
  EXPECT_EQ(Must(stored()), (QList{mine, other}));
  state.profiles.set({mine, other});
  const SetupState setup = Must(await(AppDatabase(path).buildSetupState(state, 2)));
  EXPECT_EQ(
      setup.proxyGroups,
      (QList{ProxyGroup{
          .profileId = 2, .id = 4, .name = "g", .proxies = QStringList{"n"}, .order = "a0"}}));
  // But a rule of a type that this build doesn't know is left out: as a DOMAIN rule it would
  // match its value as a host name.
  EXPECT_EQ(setup.rules,
            (QList{Rule{
                .id = 6, .ruleAction = RuleAction::MATCH, .ruleTarget = "DIRECT", .order = "a1"}}));

  // Saved with other fields changed, what couldn't be read stays as stored, and gives way only
  // where the user changes it.
  Profile changed = mine;
  // `changed` starts from the profile as read, with defaults in place of what couldn't be read. Of
  // those four fields it alters only the relay, so the other three equal their earlier reading and
  // must not be written over.
  changed.label = "renamed";
  changed.udpRelay = TriState::enabled;
  Must(await(AppDatabase(path).replaceProfiles({changed, other})));
  const char* kColumns =
      "SELECT label || ' ' || overwrite_type || ' ' || selected_map || ' ' || udp_relay "
      "FROM profiles WHERE id = 1";
  // "merge" and "{broken" are still in the row, although the profile that was saved held defaults
  // for them; "auto" has given way to the new choice.
  EXPECT_EQ(sql(kColumns), "renamed merge {broken enabled");
  EXPECT_EQ(Must(stored()), (QList{changed, other}));
  // Now these two differ from what was read, so the new values replace the stored text.
  changed.overwriteType = OverwriteType::script;
  changed.selectedMap = {{"g", "n"}};
  Must(await(AppDatabase(path).replaceProfiles({changed, other})));
  EXPECT_EQ(sql(kColumns), R"(renamed script {"g":"n"} enabled)");
}

TEST_F(Database, TheProfileListIsStoredAsShownAndGoesBackOnFailure) {
  AppDatabase database(path);
  ProfileList list(state, database);
  const auto labels = [](const QList<Profile>& profiles) {
    QStringList texts;
    for (const Profile& profile : profiles) texts << profile.label;
    return texts.join(' ');
  };
  list.saveProfile({.id = 1, .label = "Work"});
  list.saveProfile({.id = 2, .label = " Work "});
  list.saveProfile({.id = 3, .label = "Work"});
  // The saves aren't awaited: the state shows them at once, the newest first. " Work " is trimmed,
  // finds its name taken and becomes "Work(1)"; the third becomes "Work(2)".
  EXPECT_EQ(labels(state.profiles.get()), "Work(2) Work(1) Work");
  // Profiles 1 and 3 trade places, and 2, which isn't named, keeps the middle.
  Must(await(list.reorder({1, 3})));
  EXPECT_EQ(labels(Must(stored())), "Work Work(1) Work(2)");

  // Not awaited either, but calls run in order, so both removals reach a closed database and fail.
  // The state must then show all three profiles again, as the file does; `stored` can still read
  // it through a connection of its own.
  database.close();
  list.removeProfile(1);
  EXPECT_FALSE(await(list.removeProfile(2)));
  EXPECT_EQ(state.profiles.get(), Must(stored()));
}

TEST(OrderKeys, RiseByteByByte) {
  const QStringList keys = generateOrderKeys(4000);
  // Looks for a neighbour that is equal or smaller, so a repeated key fails the test as well as a
  // falling one.
  EXPECT_TRUE(std::ranges::adjacent_find(keys, std::greater_equal()) == keys.end());
  // The first letter sets the length, and the digits run 0-9, A-Z, a-z. One digit gives the 62
  // keys a0 to az, two give 62 * 62 = 3844 more, so c000 comes at 62 + 3844 = 3906. Key 3999 is 93
  // further on: 93 = 1 * 62 + 31, and digit 31 is V, hence c01V.
  EXPECT_EQ((QStringList{keys[0], keys[61], keys[62], keys[3906], keys[3999]}).join(' '),
            "a0 az b00 c000 c01V");
}

}  // namespace
}  // namespace kestrune::app
