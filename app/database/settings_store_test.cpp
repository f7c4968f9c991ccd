/*
 * Runs SettingsStore on real files in a temporary folder, along with the preferences and the
 * database that it writes to. Most checks write a preferences file, load it through newly opened
 * stores as a start of the app would, and compare the Config or search the files on disk. The last
 * test runs itself in a child process that saves without end, kills it at varying moments and
 * loads what is left.
 */
#include "app/database/settings_store.h"

#include <QDirIterator>
#include <QThread>

#include "app/database/profile_list.h"
#include "app/models/rule_text.h"
#include "base/json.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/child_run.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::ErrorText;
using test::Must;
using testing::HasSubstr;
using testing::Not;

// The stores as one start of the app opens them.
struct Stores {
  explicit Stores(const QString& folder) : paths{.support = folder} { Must(preferences.load()); }

  // The order of these members matters: the preferences and the database take their paths from the
  // first, and the settings keep references to both, so they must be built last and destroyed
  // first.
  AppPaths paths;
  Preferences preferences{paths.preferencesPath()};
  AppDatabase database{paths.databaseFilePath()};
  SettingsStore settings{paths, preferences, database};
};

class SettingsStoreTest : public testing::Test {
 protected:
  // Replaces the whole preferences file, so keys of an earlier call, such as the version, are
  // gone. The text is returned for tests that compare the file afterwards.
  std::string store(const ValueMap& values) {
    temporary.Write("shared_preferences.json", ToJson(values));
    return ToJson(values);
  }
  // Opens new stores for each call, so the result can come only from disk and not from values that
  // an earlier load left in memory.
  Result<Config> load() {
    Stores stores(folder);
    return await(stores.settings.loadConfig());
  }
  // Joins the contents of all matching files, hidden ones and those in subfolders included. No
  // match gives an empty string, which the tests use to show that a file was not written.
  std::string contentOf(const QString& pattern) const {
    std::string content;
    for (QDirIterator file(folder, {pattern}, QDir::Files | QDir::Hidden,
                           QDirIterator::Subdirectories);
         file.hasNext();) {
      content += Must(platform::ReadFile(toPath(file.next())));
    }
    return content;
  }

  const test::TempDir temporary;
  const QString folder = fromPath(temporary.path());
};

TEST_F(SettingsStoreTest, SettingsSurviveAndCredentialsAreInNoFile) {
  // With no version stored, this load goes through migrate, which stores version 1. The loads
  // below therefore decode the config directly.
  EXPECT_EQ(Must(load()), Config());
  // The large ids are 2^53 + 1, which a double cannot hold, so they come back equal only if JSON
  // keeps them as integers. The credentials share the text "s3cret", so one search finds any of
  // them.
  const Config config{
      .currentProfileId = 9007199254740993,
      .hotKeyActions = {{HotAction::mode, 4, {KeyboardModifier::shift, KeyboardModifier::alt}}},
      .appSettingProps = {.locale = "zh_CN",
                          .policyGroups = {{.name = "组", .type = GroupType::URLTest}},
                          .homeFolds = {{"f", "Fold", {{9007199254740993, "node"}}}},
                          .frontProxy = {.password = "s3cret-1"},
                          .tailscaleAuthKey = "s3cret-2",
                          .geoMaxmindLicenseKey = "s3cret-3",
                          .controllerSecret = "s3cret-4"},
      .windowProps = {.width = 507, .top = -0.5},
      .patchDrovakConfig = {.dns = {.nameserverPolicy = {{"z", "1"}, {"a", "2"}}},
                            .externalController = ExternalControllerStatus::open}};
  // The future is not awaited and these stores are gone at the end of the statement, so the next
  // load also shows that the save had reached the disk by then.
  Stores(folder).settings.saveConfig(config);
  EXPECT_EQ(Must(load()), config);
  EXPECT_THAT(contentOf("*"), Not(HasSubstr("s3cret")));
  EXPECT_EQ(contentOf("config-*"), "");

  // A credential that no longer opens, as when the key is lost, is dropped, but nothing else.
  {
    Stores stores(folder);
    Value map = Must(ParseJson(stores.preferences.get("config").AsString()));
    Value& sealed = *map.Find("appSettingProps")->Find("tailscaleAuthKey");
    const std::string text = sealed.AsString();
    // Keeps everything up to the last colon, so the value is still taken for a protected one and
    // fails to open. Text without that form would be handed back as a plain credential.
    sealed = text.substr(0, text.rfind(':') + 1) + "c2VhbGVkIHVuZGVyIGFub3RoZXIga2V5";
    Must(await(stores.preferences.set("config", ToJson(map))));
  }
  EXPECT_EQ(Must(load()).appSettingProps.tailscaleAuthKey, "");
  EXPECT_EQ(Must(load()).windowProps, config.windowProps);
}

TEST_F(SettingsStoreTest, WhatCannotBeReadIsRefusedUntouched) {
  const std::pair<ValueMap, const char*> cases[] = {
      {{{"version", 2}, {"config", "{}"}}, "Local data version 2 is newer than 1."},
  };
  for (const auto& [values, error] : cases) {
    // The version is compared before the config is read. Searching all files shows that the
    // refusal changed no text and left no copy.
    const std::string stored = store(values);
    EXPECT_EQ(ErrorText(load()), error);
    EXPECT_EQ(contentOf("*"), stored);
  }

  Preferences corrupt(fromPath(temporary.Write("shared_preferences.json", "{broken")));
  EXPECT_TRUE(test::FailedWith(corrupt.load(), kErrPreferencesCorrupt));
  // A set after a corrupt load has to fail, or it would replace text that might still be
  // recovered. Only setAside moves the broken file out of the way.
  EXPECT_FALSE(await(corrupt.set("key", 1)));
  EXPECT_OK(corrupt.setAside());
  EXPECT_EQ(contentOf("*.damaged-1"), "{broken");
}

// One value that this build can't read, as a later release or a hand edit leaves, costs that value
// alone: the settings load, the rest as stored, and the stored text is copied first.
TEST_F(SettingsStoreTest, AValueThatCannotBeReadFallsBackAlone) {
  // Bad values stand next to good ones: systemProxy is text beside a valid bypassDomain, and mode
  // has an unknown name beside a valid port. The strict decode fails, so loadConfig decodes again
  // as far as it goes.
  store({{"version", 1},
         {"config", R"({"currentProfileId": "7", "overrideDns": true, "windowProps": "wide",
           "appSettingProps": {"customUserAgent": "mine"}, "excludeSSIDs": ["home", 1],
           "networkProps": {"systemProxy": "no", "bypassDomain": ["lan"]},
           "patchDrovakConfig": {"mixed-port": 7000, "mode": "Smart", "geox-url": {"new": "u"}}})"}});
  // Fields not named here must be at their defaults. So excludeSSIDs loses "home" too: one item of
  // the wrong kind costs the whole list.
  EXPECT_EQ(ToJson(Encode(Must(load()))),
            ToJson(Encode(Config{.overrideDns = true,
                                 .appSettingProps = {.customUserAgent = "mine"},
                                 .networkProps = {.bypassDomain = {"lan"}},
                                 .patchDrovakConfig = {.mixedPort = 7000}})));
  EXPECT_THAT(contentOf("config-*"), HasSubstr("Smart"));

  // The same in the layout of older releases, which is converted first.
  store({{"drovak_config", R"({"mixed-port": 1234, "mode": "Smart"})"},
         {"config", R"({"proxiesStyle": {"sortType": "name"}, "overrideDns": true,
           "windowProps": "wide"})"}});
  // Without a version this goes through migrate, which puts drovak_config in as patchDrovakConfig
  // and then decodes leniently. The port 1234 survives although the mode beside it cannot be read.
  EXPECT_EQ(ToJson(Encode(Must(load()))),
            ToJson(Encode(Config{.overrideDns = true,
                                 .proxiesStyleProps = {.sortType = ProxiesSortType::name},
                                 .patchDrovakConfig = {.mixedPort = 1234}})));
}

// What this build can't read, as a later release's routing mode, goes back as stored when another
// setting is saved, until its own field is changed or reset.
TEST_F(SettingsStoreTest, AValueThatCannotBeReadOutlivesTheSaveOfAnother) {
  store({{"version", 1},
         {"config",
          R"({"hotKeyActions": [{"action": "record", "key": 5}, {"action": "mode", "key": 4}],
           "appSettingProps": {"urlTestInterval": 2.9}, "vpnProps": {"enable": "yes"},
           "patchDrovakConfig": {"mixed-port": 7000, "mode": "Smart", "geox-url": {"geo-ip": "u", "new": "v"}}})"}});
  // One set of stores serves the whole test, because the unread values are held in the
  // SettingsStore that loaded them.
  Stores stores(folder);
  Config config = Must(await(stores.settings.loadConfig()));
  // Saves, then picks the five watched places out of the stored text, so each check sees what is
  // on disk rather than what a load makes of it.
  const auto saved = [&](const Config& changed) {
    Must(await(stores.settings.saveConfig(changed)));
    const Value map = Must(ParseJson(stores.preferences.get("config").AsString()));
    return ToJson(ValueMap{{"keys", map["hotKeyActions"]},
                           {"interval", map["appSettingProps"]["urlTestInterval"]},
                           {"vpn", map["vpnProps"]["enable"]},
                           {"mode", map["patchDrovakConfig"]["mode"]},
                           {"geo", map["patchDrovakConfig"]["geox-url"]}});
  };
  config.overrideDns = true;
  // The interval 2.9 was read as 2, which is its own form and not a default, so 2 is written. The
  // list lost its "record" entry, "yes" and "Smart" became defaults, and geox-url has an unknown
  // key, so these four go back as stored.
  EXPECT_EQ(saved(config),
            R"({"keys":[{"action":"record","key":5},{"action":"mode","key":4}],"interval":2,)"
            R"("vpn":"yes","mode":"Smart","geo":{"geo-ip":"u","new":"v"}})");
  // A new start reads the restored values as the same defaults again, so the Config is equal.
  EXPECT_EQ(Must(await(Stores(folder).settings.loadConfig())), config);

  config.hotKeyActions = {};
  config.patchDrovakConfig.mode = Mode::global;
  // Both fields now differ from what they were read as, so the new values win and their stored
  // ones are forgotten. The untouched "yes" still goes back.
  EXPECT_THAT(saved(config), HasSubstr(R"("keys":[],"interval":2,"vpn":"yes","mode":"global")"));
  config.patchDrovakConfig.mode = Mode::rule;
  stores.settings.forgetUnreadValues("vpnProps");
  // The mode is written as rule and not as "Smart", since the save before dropped that entry for
  // good. Forgetting one section lets the default true through for vpnProps but leaves geox-url
  // alone.
  EXPECT_THAT(saved(config), HasSubstr(R"("vpn":true,"mode":"rule","geo":{"geo-ip":"u")"));
  stores.settings.forgetUnreadValues();
  EXPECT_THAT(saved(config), Not(HasSubstr(R"("new")")));
}

TEST_F(SettingsStoreTest, ASectionThatFallsBackIsCopiedFirst) {
  store(
      {{"version", 1},
       {"config",
        R"({"appSettingProps": {"autoLaunch": "yes", "customUserAgent": "mine", "tailscaleAuthKey": "s3cret"}})"}});
  // A credential stored as plain text is accepted as it is, so a file with an unprotected one
  // still loads.
  EXPECT_EQ(Must(load()),
            (Config{.appSettingProps = {.customUserAgent = "mine", .tailscaleAuthKey = "s3cret"}}));
  EXPECT_THAT(contentOf("config-*"), HasSubstr("mine"));
  // The copy is made from the stored map but passes through protectedText, so it does not spread
  // the plain credential.
  EXPECT_THAT(contentOf("config-*"), Not(HasSubstr("s3cret")));
}

TEST_F(SettingsStoreTest, TheOldLayoutIsConvertedOnceEvenAfterAFailedAttempt) {
  // The second profile's id, "../outside", would lead from the profiles folder to outside.yaml.
  // Its content must not be taken in as that profile's.
  temporary.Write("profiles/p1.yaml", "content");
  temporary.Write("outside.yaml", "private");
  store({{"drovak_config", R"({"mixed-port": 1234})"}, {"config", R"json({
      "proxiesStyle": {"sortType": "name"}, "currentProfileId": "p1", "isAccessControl": true,
      "accessControl": {}, "vpnProps": {}, "appSetting": {"recoveryStrategy": "override", "tailscaleAuthKey": "s3cret"},
      "scripts": [], "scriptProps": {"scripts": [{"id": "s", "label": "mine", "content": "code"}, {"id": "half"}]},
      "rules": [{"id": "r1", "value": "OR,((DST-PORT,1),(DST-PORT,2)),REJECT"}, {"id": "r2", "value": "DOMAIN,off,DIRECT"},
                {"id": "r4", "value": "LATER-TYPE,a.com,DIRECT"}],
      "profiles": [
        {"id": "p1", "autoUpdateDuration": 1000, "overwrite": {"type": "standard", "standardOverwrite": {
          "addedRules": [{"id": "r3", "value": "DOMAIN,own,DIRECT"}], "disabledRuleIds": ["r2", "unknown"]}}},
        {"id": "../outside", "autoUpdateDuration": 1000, "overwrite": {"type": "script", "scriptOverwrite": {"scriptId": "s"}}}]})json"}});
  // Saving fails after the import, for want of a key.
  std::filesystem::create_directory(temporary / "secrets.key");
  // By now the ids given to the old records have been stored and the content imported, but the
  // version has not been written, so the next load converts again.
  EXPECT_EQ(ErrorText(load()), "Failed to save migrated preferences");
  std::filesystem::remove(temporary / "secrets.key");

  const Config config = Must(load());
  // The load before stored version 1, so this one reads the converted settings directly and must
  // agree.
  EXPECT_EQ(Must(load()), config);
  EXPECT_EQ(config.patchDrovakConfig.mixedPort, 1234);
  EXPECT_EQ(config.proxiesStyleProps.sortType, ProxiesSortType::name);
  EXPECT_EQ(config.appSettingProps.restoreStrategy, RestoreStrategy::override);
  EXPECT_TRUE(config.vpnProps.accessControlProps.enable);
  // The converted config was saved under the same key as the old one, so the plain credential is
  // gone from the preferences too.
  EXPECT_THAT(contentOf("*"), Not(HasSubstr("s3cret")));

  Stores stores(folder);
  AppState state;
  state.profiles.set(Must(await(stores.database.selectProfiles())));
  // Two attempts imported these profiles. Reusing the stored ids keeps the count at two instead of
  // four.
  ASSERT_EQ(state.profiles->size(), 2);
  EXPECT_EQ(contentOf(qformat("{}.yaml", config.currentProfileId.value())), "content");
  EXPECT_EQ(contentOf(qformat("{}.yaml", state.profiles->last().id)), "");
  QStringList rules;
  const SetupState standard =
      Must(await(stores.database.buildSetupState(state, config.currentProfileId)));
  for (const Rule& rule : standard.addedRules) rules << ruleText(rule);
  // The profile's own rule comes before the shared one, whose nested commas are intact. The rule
  // "off" is missing because the profile disables r2, and r4 because its type is unknown.
  EXPECT_EQ(rules.join(' '), "DOMAIN,own,DIRECT OR,((DST-PORT,1),(DST-PORT,2)),REJECT");
  const SetupState scripted =
      Must(await(stores.database.buildSetupState(state, state.profiles->last().id)));
  EXPECT_EQ(contentOf(qformat("{}.js", scripted.script.value().id)), "code");
}

// Each save is complete in itself: the number is in every field that is checked.
void saveForEver(const QString& folder) {
  Stores stores(folder);
  Must(await(stores.settings.loadConfig()));
  for (int n = 1;; ++n) {
    // Long values give a kill more chance to fall inside a write. For n = 12 the text has 10000
    // characters.
    const QString text = QString::number(n).repeated(5000);
    // Not awaited here, so that the settings and the profiles are written side by side.
    const Future<void> settings = stores.settings.saveConfig(
        {.appSettingProps = {.customUserAgent = text, .tailscaleAuthKey = text}});
    Must(await(
        whenAll({settings, stores.database.replaceProfiles({{.id = 2 * n, .label = text},
                                                            {.id = 2 * n + 1, .label = text}})})));
    // Reported only after the first complete save, so the parent finds something stored however
    // soon it kills.
    if (n == 1) test::ChildRun::reportReady();
  }
}

TEST_F(SettingsStoreTest, BeingKilledWhileSavingLeavesTheOldOrTheNew) {
  // In the child process a folder is given, and this call never returns: the child ends only by
  // being killed.
  if (const auto given = test::ChildRun::folder()) return saveForEver(*given);
  for (int round = 0; round < 25; ++round) {
    test::ChildRun child(folder);
    child.waitForReady();
    // The delay grows from 0 to 16800 microseconds over the 25 rounds, so the kills fall at
    // different points of a save.
    QThread::usleep(round * 700);
    child.kill();

    const AppSettingProps settings = Must(load()).appSettingProps;
    // The shortest text saved has 5000 characters, so falling back to defaults would fail here.
    ASSERT_GE(settings.customUserAgent.size(), 5000);
    // Both fields were given the same text in one save, so a difference would mean a mix of two
    // saves. The settings are not compared with the profiles, which are stored separately and may
    // be a save apart.
    ASSERT_TRUE(settings.customUserAgent == settings.tailscaleAuthKey);
    const QList<Profile> profiles = Must(await(Stores(folder).database.selectProfiles()));
    ASSERT_EQ(profiles.size(), 2);
    ASSERT_TRUE(profiles[0].label == profiles[1].label);
  }
}

}  // namespace
}  // namespace kestrune::app
