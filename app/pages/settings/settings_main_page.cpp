/*
 * Lays out the main list of settings, section by section, each row leading to a page of its own.
 * Rows are made by addArea, which gives them their key, icon and usage name, and the callers chain
 * on the detail text and the page to open. Detail texts are lambdas over the app's state, not
 * values taken at building, so a row can reflect what was changed on the page it led to. The
 * simple switches have no page class and share one option page.
 */
#include "app/pages/settings/settings_main_page.h"

#include "app/pages/home/connectivity_test_page.h"
#include "app/pages/settings/connect_on_demand_page.h"
#include "app/pages/settings/general/about_page.h"
#include "app/pages/settings/general/appearance_page.h"
#include "app/pages/settings/general/developer_page.h"
#include "app/pages/settings/general/diagnostics_page.h"
#include "app/pages/settings/general/language_page.h"
#include "app/pages/settings/general/permission_pages.h"
#include "app/pages/settings/general/update_settings_pages.h"
#include "app/pages/settings/proxies_settings_page.h"
#include "app/pages/settings/reset_page.h"
#include "app/pages/settings/subscription_settings_page.h"
#include "app/pages/settings/transport_pages.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Puts "settings_" before the name, so "tcp" gives the key "settings_tcp". The names are distinct
// across the sections, and a new row should keep it so. The cell is returned for the caller to add
// its detail, its condition and its page.
TableCell& addArea(TableSection& section, const QString& name, const QString& title, Icon icon,
                   const QString& usageName) {
  return section.row("settings_" + name, title).icon(icon).reports("设置", usageName);
}

// The method's label is looked up from the setting when the text is needed, so it follows a choice
// made on the page behind the row.
void addAdvancedRows(TableSection& rows, App& app) {
  addArea(rows, "delay_method", AppStrings::delayTestMethod(), Icon::signpost, "延迟测试方法")
      .detail([&app] { return connectivityMethodLabel(app.state.appSetting->connectivityMethod); })
      .opens<ConnectivityTestPage>(app);
  addArea(rows, "diagnostics", AppStrings::diagnostics(), Icon::bug, "诊断")
      .opens<DiagnosticsPage>(app);
  addArea(rows, "appearance", AppStrings::appearance(), Icon::grid, "外观")
      .opens<AppearancePage>(app);
}

void addTunnelRows(TableSection& rows, App& app) {
  addArea(rows, "on_demand", AppStrings::onDemand(), Icon::satellite, "按需连接")
      .opens<ConnectOnDemandPage>(app);
  addArea(rows, "tunnel", AppStrings::tunnel(), Icon::link, "隧道").opens<TunnelPage>(app);
  addArea(rows, "proxy", AppStrings::proxies(), Icon::stack, "代理")
      .opens<ProxiesSettingsPage>(app);
  addArea(rows, "tcp", AppStrings::tcp(), Icon::handshake, "TCP").opens<TcpPage>(app);
  addArea(rows, "udp", AppStrings::udp(), Icon::arch, "UDP").opens<UdpPage>(app);
  addArea(rows, "tailscale", AppStrings::tailscale(), Icon::servers, "Tailscale")
      .opens<TailscalePage>(app);
}

// These rows show the same state as the pages they open. Location goes through isLocationGranted,
// which that page uses too, so both count anything but granted as off.
void addPermissionRows(TableSection& rows, App& app) {
  addArea(rows, "location", AppStrings::location(), Icon::map, "位置")
      .detail([&app] { return enabledText(isLocationGranted(app.state)); })
      .opens<LocationPermissionPage>(app);
  addArea(rows, "notifications", AppStrings::notifications(), Icon::notice, "通知")
      .detail([&app] { return enabledText(app.state.notificationsPermission.get()); })
      .opens<NotificationsPermissionPage>(app);
  addArea(rows, "clipboard", AppStrings::clipboard(), Icon::sheets, "剪贴板")
      .detail([&app] { return enabledText(app.state.appSetting->clipboardImportEnabled); })
      .opens<ClipboardSettingsPage>(app);
}

void addUpdateRows(TableSection& rows, App& app) {
  // The page's constructor also takes a kind, which the short form with the app alone can't pass,
  // so a lambda makes the page. The kind picks the title and the group of settings to edit.
  addArea(rows, "config", AppStrings::profiles(), Icon::files, "配置").opens([&app] {
    return new UpdateSettingsPage(app, UpdateSettingsKind::config);
  });
  addArea(rows, "modules", AppStrings::modules(), Icon::prompt, "模块").opens([&app] {
    return new UpdateSettingsPage(app, UpdateSettingsKind::module);
  });
  addArea(rows, "subscription", AppStrings::subscription(), Icon::chain, "订阅")
      .opens<SubscriptionSettingsPage>(app);
  addArea(rows, "geolite", AppStrings::geoLite2(), Icon::geopin, "GeoLite2")
      .opens<GeoLiteDatabasePage>(app);
}

void addOtherRows(TableSection& rows, App& app) {
  // Adds a row for one boolean setting, named by its member pointer. The row and its option page
  // use the same binding, so the detail text follows the switch. Without a tip the page gets an
  // empty footer.
  const auto addOption = [&](const QString& name, const QString& title, Icon icon,
                             const QString& usageName, bool AppSettingProps::*member,
                             const QString& tip = {}) {
    const Binding<bool> value = app.state.appSetting.field(member);
    addArea(rows, name, title, icon, usageName)
        .detail([value] { return enabledText(value.get()); })
        .opens([=] {
          return switchOptionPage(
              title, value, {.footer = tip, .usageCategory = "设置", .usageAction = usageName});
        });
  };
  addOption("vpn_reminder", AppStrings::vpnReminder(), Icon::leave, "VPN 提醒",
            &AppSettingProps::vpnReminder, AppStrings::vpnReminderTip());
  addOption("gentle_policy", AppStrings::gentlePolicy(), Icon::shuffle, "温和策略",
            &AppSettingProps::gentlePolicy, AppStrings::gentlePolicyTip());
  addOption("exclude_route", AppStrings::excludeRoute(), Icon::detour, "排除默认路由",
            &AppSettingProps::excludeDefaultRoute);
  addOption("haptic", AppStrings::hapticFeedback(), Icon::haptic, "触感反馈",
            &AppSettingProps::hapticFeedback);
}

void addAboutRows(TableSection& rows, App& app) {
  addArea(rows, "about", AppStrings::about(), Icon::liftoff, "关于").opens<AboutPage>(app);
  // The row belongs to the list from the start and is merely hidden while developer mode is off,
  // so switching the mode needs no rebuilding of the page.
  addArea(rows, "developer", AppStrings::developerMode(), Icon::flask, "开发者模式")
      .visibleWhen([&app] { return app.state.appSetting->developerMode; })
      .opens<DeveloperPage>(app);
}

}  // namespace

SettingsMainPage::SettingsMainPage(App& app) : TablePage(AppStrings::settings()) {
  // With no stored locale the detail shows the text for the default, the same label that the
  // language page gives its first row.
  addArea(section(), "language", AppStrings::language(), Icon::globe, "语言")
      .detail([&app] { return languageLabelOf(app.state.appSetting->locale); })
      .opens<LanguagePage>(app);
  // The sections are added in the order of these calls, so moving a call moves its section on the
  // page.
  addAdvancedRows(section(AppStrings::settingsAdvanced()), app);
  addTunnelRows(section(AppStrings::settingsTunnel()), app);
  addPermissionRows(section(AppStrings::settingsPermissions()), app);
  addUpdateRows(section(AppStrings::settingsUpdates()), app);
  addOtherRows(section(AppStrings::settingsOther()), app);
  addArea(section(AppStrings::settingsReset()), "reset", AppStrings::reset(), Icon::coins, "重置")
      .opens<ResetPage>(app);
  addAboutRows(section(AppStrings::settingsAbout()), app);
}

}  // namespace kestrune::app
