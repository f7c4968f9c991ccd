// The language, the appearance, the About page and the developer's actions, through the real
// window.

#include <QDir>
#include <QTextBrowser>

#include "app/l10n/app_strings.h"
#include "app/l10n/languages.h"
#include "app/profiles/app_link/app_link.h"
#include "app/ui_kit/sharing.h"
#include "app/window/tray.h"
#include "platform/files.h"
#include "tests/support/running_app/running_app.h"

namespace kestrune::app {
namespace {

using test::await;
using test::eventually;

// These tests click through the real window by the keys of its widgets, then look at the stored
// settings, the files on disk, the clipboard or the page itself. Each gets an app of its own,
// which the constructor leaves on the Settings tab, so the first click can be a settings row. Some
// actions, a change of language among them, lead to the dashboard, and a test must click tab_tools
// again before it goes on. Effects that may come later are awaited with eventually.
class GeneralSettings : public testing::Test {
 protected:
  GeneralSettings() { window().click("tab_tools"); }

  test::WindowDriver& window() { return running.window(); }
  AppState& state() { return running.state(); }
  QString inSupport(const QString& name) { return running.app().paths.inSupport(name); }

  void click(const QStringList& keys) {
    for (const QString& key : keys) window().click(key);
  }

  void createFiles(const QStringList& names) {
    for (const QString& name : names) {
      // The directory has to exist before the file can be written, and names here may be several
      // levels deep.
      ASSERT_TRUE(QFileInfo(inSupport(name)).dir().mkpath("."));
      ASSERT_OK(platform::WriteFile(inSupport(name).toStdString(), "proxies: []"));
    }
  }

  void openDeveloperPage() {
    // The developer row is shown only in this mode. Setting the field saves the taps on the logo
    // that AboutShowsLicencesAndUnlocksDeveloperMode makes.
    state().appSetting.field(&AppSettingProps::developerMode).set(true);
    window().click("settings_developer");
  }

  test::RunningApp running;
};

TEST_F(GeneralSettings, SwitchesTheLanguageOfWindowAndTrayAtOnce) {
  Tray tray(running.app(), running.mainWindow());
  QSet<QString> titles;
  // The app starts in English, so "en" comes last and each step is a real change.
  for (const QString locale : {"zh_CN", "zh_TW", "ja", "ko", "vi", "ru", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    click({"settings_language", "language_" + locale});
    EXPECT_EQ(currentLocaleName(), locale);
    EXPECT_EQ(state().currentPageLabel.peek(), PageLabel::dashboard);
    EXPECT_TRUE(eventually([&] { return window().text("tab_tools") == AppStrings::settings(); }));
    EXPECT_TRUE(eventually(
        [&] { return tray.menu().actions().back()->text() == AppStrings::menuBarQuit(); }));
    // "tools" must stay the last tab, because the next pass clicks settings_language there.
    for (const QString tab : {"dashboard", "profiles", "requests", "tools"}) {
      window().click("tab_" + tab);
      window().screenshot(locale + '_' + tab);
    }
    EXPECT_EQ(window().detail("settings_language"), AppStrings::lookup(locale));
    titles << window().title();
  }
  EXPECT_GE(titles.size(), 6);  // Japanese and Traditional Chinese share the word

  click({"settings_language", "language_default", "tab_tools", "settings_language"});
  // Following the system is stored as no locale at all, not as the name of the language now in
  // use.
  EXPECT_EQ(state().appSetting.peek().locale, std::nullopt);
  EXPECT_TRUE(window().isOn("language_default"));
}

TEST_F(GeneralSettings, ASwitchOfLanguageAsksBeforeItDropsUnsavedText) {
  click({"tab_profiles", "config_file_default", "config_action_edit_text"});
  window().type("editor_text", "# typed, not saved\n");
  click({"tab_tools", "settings_language", "language_ja"});
  ASSERT_TRUE(window().has("alert_cancel"));
  window().click("alert_cancel");
  EXPECT_EQ(currentLocaleName(), "en");
  EXPECT_EQ(state().appSetting.peek().locale, std::nullopt);
  window().click("tab_profiles");
  EXPECT_EQ(window().text("editor_text"), "# typed, not saved\n");

  // The language page is still open in the Settings tab, so language_ja can be clicked without
  // settings_language before it.
  click({"tab_tools", "language_ja", "alert_confirm"});
  EXPECT_EQ(currentLocaleName(), "ja");
  EXPECT_EQ(state().currentPageLabel.peek(), PageLabel::dashboard);
}

TEST_F(GeneralSettings, ChangesTheThemeAndGoesHome) {
  click({"settings_appearance", "appearance_mode", "appearance_mode_dark"});
  EXPECT_TRUE(theme().isDark());
  EXPECT_EQ(state().currentPageLabel.peek(), PageLabel::dashboard);
  EXPECT_TRUE(window().sees("Success"));
  click({"tab_tools", "settings_appearance", "appearance_traditional_switch"});
  EXPECT_TRUE(theme().isTraditional());
}

TEST_F(GeneralSettings, KeepsColorsOnlyWhenSavedAndSharesThemAsALink) {
  // Types a colour, leaves the editor by the given key and returns the colours then in force.
  // Three digits are doubled, so "abc" is kept as "#AABBCC".
  const auto edit = [&](const QString& leave) {
    window().click("appearance_color");
    window().type("appearance_color_hex_TabBarColor", "abc");
    window().screenshot("color_editor");
    window().click(leave);
    return state().themeSetting.peek().colors;
  };
  const ColorMap edited{{"TabBarColor", "#AABBCC"}};
  window().click("settings_appearance");
  // Leaving by "back" has to be tried first, while there are no saved colours that could hide a
  // change.
  EXPECT_TRUE(edit("back").isEmpty());
  EXPECT_TRUE(edit("save") == edited);

  window().click("appearance_copy_url");
  EXPECT_TRUE(colorSchemeFromLink(clipboardText()) == edited);
  click({"appearance_reset_color", "alert_confirm"});
  EXPECT_TRUE(eventually([&] { return state().themeSetting.peek().colors.isEmpty(); }));
}

TEST_F(GeneralSettings, KeepsUpdateSchedulesApartAndNeedsAGeoSource) {
  click({"settings_config", "config_update_interval", "config_update_interval_2", "back"});
  EXPECT_EQ(state().appSetting.peek().configUpdateIntervalDays, 2);
  EXPECT_EQ(state().appSetting.peek().moduleUpdateIntervalDays, 7);

  window().click("settings_geolite");
  // A scheme without a host is no source, so the update below must still ask for one.
  window().type("geo_country_url", "https://");
  window().type("geo_account_id", " 42 ");
  EXPECT_EQ(state().appSetting.peek().geoMaxmindAccountId, "42");
  window().click("geo_country_update");
  EXPECT_TRUE(window().sees(AppStrings::geoLiteNeedSource()));
}

TEST_F(GeneralSettings, AboutShowsLicencesAndUnlocksDeveloperMode) {
  EXPECT_FALSE(window().has("settings_developer"));
  // The last key is the scheme's own row, and clicking it copies its text.
  click({"settings_about", "about_url_schemes", "kestrune://add/{url}"});
  EXPECT_EQ(clipboardText(), "kestrune://add/{url}");
  click({"back", "about_packet_tunnel"});
  window().screenshot("acknowledgements");
  window().click("component_OpenSSL");
  EXPECT_TRUE(qobject_cast<QTextBrowser*>(window().find("license_text"))
                  ->toPlainText()
                  .contains("Apache License"));
  window().screenshot("licence");
  click({"back", "back"});

  for (int tap = 0; tap < 4; ++tap) window().click("about_logo");
  EXPECT_FALSE(state().appSetting.peek().developerMode);
  // Four taps must not be enough. After that the wait itself taps until the mode is on.
  EXPECT_TRUE(eventually([&] {
    window().click("about_logo");
    return state().appSetting.peek().developerMode;
  }));
  click({"back", "settings_developer", "developer_logs_test"});
  EXPECT_TRUE(std::ranges::any_of(state().logs.peek().items(),
                                  [](const Log& log) { return log.payload.startsWith("[999]"); }));
}

TEST_F(GeneralSettings, PrunesOnlyFilesThatNothingOwns) {
  const QStringList kept{"profiles/1.yaml", "profiles/providers/3/rules"};
  const QStringList stale{"profiles/3.yaml", "profiles/1.yaml.bak", "profiles/providers/3.yaml",
                          "scripts/8.js"};
  createFiles(kept + stale);
  // Profile 1 owns 1.yaml but not 1.yaml.bak. providers/3/rules has to stay although no profile 3
  // is listed.
  state().profiles.set({Profile{.id = 1}});
  openDeveloperPage();
  window().click("developer_prune_cache");
  // The stale files are awaited first, so that the kept ones are looked at after the pruning has
  // done its work.
  for (const QString& name : stale)
    EXPECT_TRUE(eventually([&] { return !QFile::exists(inSupport(name)); }));
  for (const QString& name : kept) EXPECT_TRUE(QFile::exists(inSupport(name)));
}

TEST_F(GeneralSettings, ClearsTheDataAlsoWithTheCoreDown) {
  createFiles({"profiles/providers/5/rules"});
  openDeveloperPage();
  // Saved first, so that developer mode is on disk: its absence after the restart then shows that
  // the stored data went.
  ASSERT_OK(await(running.app().savePreferences()));
  ASSERT_OK(await(running.app().core.closeCoreService()));
  click({"developer_clear_data", "alert_confirm"});
  // The window hides at the end of the action, and only then are the files looked for.
  ASSERT_TRUE(eventually([&] { return running.mainWindow().isHidden(); }));
  EXPECT_FALSE(QFile::exists(inSupport("profiles")));
  EXPECT_FALSE(QFile::exists(running.app().paths.databaseFilePath()));

  running.restart();
  EXPECT_FALSE(state().appSetting.peek().developerMode);
}

}  // namespace
}  // namespace kestrune::app
