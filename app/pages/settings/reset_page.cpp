/*
 * Offers two resets that differ only in their texts and the function they run. A tap asks for
 * confirmation, then a running connection is switched off, the function replaces the stored
 * settings, and a success message follows. A refusal ends it before anything has changed.
 */
#include "app/pages/settings/reset_page.h"

#include "app/shell/app.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

using Reset = void (*)(App&);

// Values that this build couldn't read, and so kept as stored, are reset too.
void resetTunnelSettings(App& app) {
  app.settings.forgetUnreadValues("vpnProps");
  app.state.vpnSetting.set({});
}

void resetAllSettings(App& app) {
  app.settings.forgetUnreadValues();
  AppState& state = app.state;
  // Members not named here start from their defaults. The current profile stays selected, and
  // resetAppSettingProps gets the old app settings to work out the new ones from.
  state.setConfig({.currentProfileId = state.currentProfileId.peek(),
                   .appSettingProps = resetAppSettingProps(state.appSetting.peek())});
}

// Belongs to the app, so that leaving the page doesn't stop it half-way.
Future<void> switchOffAndReset(App& app, Reset reset) {
  // Switching off is awaited first, so the settings aren't replaced under a connection that still
  // runs on them.
  if (app.state.isStart.peek()) AWAIT(app.setup.updateStatus(false));
  reset(app);
  co_return {};
}

// Gets the page for the time of the question, then leaves the work to switchOffAndReset, which is
// given the app alone.
Future<void> confirmAndReset(QObject* /*page*/, App& app, Reset reset) {
  const bool confirmed = AWAIT(
      showAlert(AppStrings::confirmResetQuestion(),
                {.title = AppStrings::confirmDeleteTitle(), .confirmText = AppStrings::reset()}));
  if (!confirmed) co_return {};
  AWAIT(switchOffAndReset(app, reset));
  showSuccessHud(AppStrings::success());
  co_return {};
}

}  // namespace

ResetPage::ResetPage(App& app) : TablePage(AppStrings::reset()) {
  const auto addReset = [&](const QString& key, const QString& title, const QString& tip,
                            const QString& usageAction, Reset reset) {
    section({}, tip)
        .row(key, title)
        .chevron()
        .reports("重置", usageAction)
        .onTap([this, &app, reset] { runUiAction(confirmAndReset(this, app, reset)); });
  };
  addReset("reset_tunnel", AppStrings::resetTunnelConfig(), AppStrings::resetTunnelConfigTip(),
           "重置隧道配置", resetTunnelSettings);
  addReset("reset_user_settings", AppStrings::resetUserSettings(),
           AppStrings::resetUserSettingsTip(), "重置用户设置", resetAllSettings);
}

}  // namespace kestrune::app
