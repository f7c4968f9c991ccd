/*
 * Pins down the models behind the home screen: country codes in server names, the entries and
 * folds of the home list, and the members of custom groups. The fold tests share one set of
 * profiles, chosen so that each way of being shown or left out occurs. Expected lists are compared
 * in order, since order is part of what the functions promise.
 */
#include <gtest/gtest.h>

#include "app/pages/home/model/country_codes.h"
#include "app/pages/home/model/custom_groups.h"
#include "app/pages/home/model/home_entries.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

TEST(CountryCodes, AreFoundInNames) {
  // The rows fix which hint wins. A flag beats a name, a full name beats a bare code, and a
  // bracketed code that is no country gives way to the name. GB after a number is not read as a
  // country, "russian" is no match for "russia", and 印度尼西亚 must not stop at its first two
  // characters, which name India.
  const std::pair<QString, QString> cases[] = {{"🇯🇵 香港 01", "jp"},
                                               {"US HONG KONG", "hk"},
                                               {"台灣", "tw"},
                                               {"[US] Seattle", "us"},
                                               {"【sg】01", "sg"},
                                               {"(UK) London", "gb"},
                                               {"[LA] node", "us"},
                                               {"[ZZ] japan", "jp"},
                                               {"De Frankfurt", "de"},
                                               {"Node 100 GB left, JP", "jp"},
                                               {"Node GB", "gb"},
                                               {"russia-1", "ru"},
                                               {"russian", ""},
                                               {"印度尼西亚", "id"},
                                               {"via korea to japan", "kr"},
                                               {"", ""}};
  for (const auto& [name, code] : cases)
    EXPECT_EQ(detectCountryCode(name), code) << name.toStdString();
}

TEST(CountryCodes, AreWrittenIntoNames) {
  // A code in brackets is replaced and the flag follows it, without doubling a flag that is there.
  // Other names are trimmed and get the flag in front, and a blank name becomes the flag alone.
  const std::pair<QString, QString> cases[] = {{"(US) Fast", "(JP) 🇯🇵 Fast"},
                                               {"(us) 🇺🇸 Fast", "(JP) 🇯🇵 Fast"},
                                               {" Fast ", "🇯🇵 Fast"},
                                               {"", "🇯🇵"}};
  for (const auto& [name, flagged] : cases) EXPECT_EQ(applyCountryFlag(name, "jp"), flagged);
  // A code that is not two letters long leaves the name alone.
  EXPECT_EQ(applyCountryFlag("Fast", "jpn"), "Fast");
  EXPECT_EQ(flagGroups().size(), 26);
}

// Three subscriptions, one local profile (2), and the default configuration (4), which the list
// does not show.
QList<Profile> someProfiles() {
  return {{.id = 1, .url = "http://a"},
          {.id = 2, .label = "mine"},
          {.id = 3, .url = "http://c"},
          {.id = 4, .label = "default.conf"},
          {.id = 5, .url = "http://e"}};
}

TEST(HomeEntries, ReorderingKeepsTheProfilesThatAreNotShown) {
  // Profile 3 is held whole and loses its row. Profile 1 lends only x and keeps it.
  const QList<HomeFold> folds = {{"9", "Work", {{3, ""}, {1, "x"}}}};
  QStringList keys;
  for (const HomeEntry& entry : buildHomeEntries(someProfiles(), folds)) keys.append(entry.key);
  EXPECT_EQ(keys, (QStringList{"fold_9", "local", "1", "5"}));
  EXPECT_TRUE(buildHomeEntries({}, folds).isEmpty());

  // Moving 5 to the front gives 5, fold_9, local, 1. Local profile 2 then goes before 5, and the
  // hidden 3 and 4 come last.
  const HomeOrder order = reorderHomeEntries(someProfiles(), folds, 3, 0);
  QList<qint64> ids;
  for (const Profile& profile : order.profiles) ids.append(profile.id);
  EXPECT_EQ(ids, (QList<qint64>{2, 5, 1, 3, 4}));
  EXPECT_EQ(order.folds, folds);
}

TEST(HomeEntries, AWholeProfileStandsForItsServers) {
  using Members = QList<HomeFoldMember>;
  const HomeFold fold{"9", "Work", {{1, "a"}, {3, ""}, {1, "b"}}};
  // Nothing changes: x is covered by the whole profile 3, and a is already there.
  EXPECT_EQ(mergeFoldMembers(fold, {{3, "x"}, {1, "a"}}), fold);
  EXPECT_EQ(mergeFoldMembers(fold, {{1, ""}}).members, (Members{{3, ""}, {1, ""}}));
  // The blank name given for profile 3 must not remove its whole-profile member.
  EXPECT_EQ(removeFoldMembers({fold}, {{1, {"a"}}, {3, {""}}})[0].members,
            (Members{{3, ""}, {1, "b"}}));
  EXPECT_TRUE(pruneFoldMembers({fold}, {{.id = 5}}).isEmpty());

  // Server n is swallowed by its marked profile 2, while m stands alone. Counting the fold adds
  // its three members, which makes five.
  const HomeSelection marked{{"local", "fold_9"}, {{2, {"n"}}, {5, {"m"}}}};
  const QList<HomeEntry> entries = buildHomeEntries(someProfiles(), {fold});
  EXPECT_EQ(selectedMembers(marked, entries, false), (Members{{2, ""}, {5, "m"}}));
  EXPECT_EQ(selectedMembers(marked, entries, true).size(), 5);
}

TEST(CustomGroups, TakeTheirMembersFromTheExpressionOrTheChoice) {
  const QStringList servers = {"HK 1", "JP 1", "hk 2"};
  const Group running{.all = {{.name = "from core"}}};
  // A occurs in both lists and must come out once, in front, as profiles precede servers. The
  // blank entry is dropped.
  const CustomGroupProps picked{.nodes = {"B", "A", "C"}, .profiles = {"A", ""}};
  EXPECT_EQ(groupMembers(picked, nullptr, servers), (QStringList{"A", "B", "C"}));
  // The core's group has only what is left of them, and in its own order.
  const Group withoutB{.all = {{.name = "C"}, {.name = "A"}, {.name = "DIRECT"}}};
  EXPECT_EQ(groupMembers(picked, &withoutB, servers), (QStringList{"A", "C"}));
  EXPECT_EQ(groupMembers({.regex = "^(?!jp)"}, nullptr, servers), (QStringList{"HK 1", "hk 2"}));
  // The core's members win even though the expression would match two of the names in `servers`.
  EXPECT_EQ(groupMembers({.regex = "hk"}, &running, servers), QStringList{"from core"});
  EXPECT_TRUE(groupMembers({.regex = "("}, nullptr, servers).isEmpty());
  EXPECT_EQ(resolveSelectedName("JP 1", servers, "gone"), "JP 1");

  AppSettingProps settings;
  settings.simpleModeGroup = "a";
  EXPECT_EQ(withCustomGroups(settings, {{.name = "a"}}).simpleModeGroup, "a");
  EXPECT_EQ(withCustomGroups(settings, {{.name = "b"}}).simpleModeGroup, "");
}

}  // namespace
}  // namespace kestrune::app
