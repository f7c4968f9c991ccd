/*
 * Builds three pages from the same pair of on and off rows, whose check marks follow a getter and
 * whose taps go to the page's own callback. The clipboard page writes an app setting and closes at
 * once. The other two can't set what they show: they close if the tapped choice is already in
 * force, and otherwise ask for the permission or turn to the desktop's settings.
 */
#include "app/pages/settings/general/permission_pages.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/desktop/network_watcher.h"
#include "app/models/usage_events.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"
#include "platform/desktop/notifications.h"

namespace kestrune::app {
namespace {

// Unlike on a ChoicePage, a tap doesn't close the page: the desktop may refuse.
void addSwitchRows(TableSection& rows, const QString& keyPrefix, const std::function<bool()>& isOn,
                   const std::function<void(bool)>& choose) {
  // One row for each value, with keys such as "location_on" and "location_off". The lambdas copy
  // the two callbacks, since they run long after this call has returned.
  for (const bool on : {true, false}) {
    rows.row(keyPrefix + (on ? "on" : "off"), enabledText(on))
        .checked([=] { return isOn() == on; })
        .onTap([=] { choose(on); });
  }
}

QString switchAction(bool on) { return on ? "开启" : "关闭"; }

// No desktop has a settings page for it.
void openLocationSettings() { reportUsageEvent("位置", "打开系统设置"); }

// With no URL for this desktop nothing opens, and the notifications page simply stays as it is.
void openNotificationSettings() {
  const QString url = platform::NotificationSettingsUrl();
  if (!url.isEmpty()) QDesktopServices::openUrl(QUrl(url));
}

}  // namespace

bool isLocationGranted(const AppState& state) {
  return state.locationPermissions.get() == WifiSsidPermission::granted;
}

LocationPermissionPage::LocationPermissionPage(App& app) : TablePage(AppStrings::location()) {
  AppState& state = app.state;
  const auto choose = [this, &state](bool enable) {
    reportUsageEvent("位置", switchAction(enable));
    if (enable == isLocationGranted(state)) return close();
    if (!enable) return openLocationSettings();
    // The refresh ends later, so the permission is read again then. Granted closes the page,
    // permanentlyDenied goes on to the settings, and any other answer leaves the page open for
    // another try.
    runUiAction(refreshWifiPermission(this, state)).then(this, [this, &state] {
      if (isLocationGranted(state)) return close();
      if (state.locationPermissions.peek() == WifiSsidPermission::permanentlyDenied)
        openLocationSettings();
    });
  };
  addSwitchRows(
      section({}, AppStrings::locationTip()), "location_",
      [&state] { return isLocationGranted(state); }, choose);
}

NotificationsPermissionPage::NotificationsPermissionPage(App& app)
    : TablePage(AppStrings::notifications()) {
  const auto allowed = [&app] { return app.state.notificationsPermission.get(); };
  addSwitchRows(section({}, AppStrings::notificationsTip()), "notifications_", allowed,
                [this, allowed](bool enable) {
                  reportUsageEvent("通知", switchAction(enable));
                  enable == allowed() ? close() : openNotificationSettings();
                });
}

ClipboardSettingsPage::ClipboardSettingsPage(App& app) : TablePage(AppStrings::clipboard()) {
  const Binding<bool> enabled =
      app.state.appSetting.field(&AppSettingProps::clipboardImportEnabled);
  const QString tips = AppStrings::clipboardTip() + "\n\n" + AppStrings::clipboardTipManual();
  addSwitchRows(
      section({}, tips), "clipboard_", [enabled] { return enabled.get(); },
      [this, enabled](bool enable) {
        reportUsageEvent("剪贴板", switchAction(enable) + "剪贴板导入");
        enabled.set(enable);
        close();
      });
}

}  // namespace kestrune::app
