/*
 * Registers, in the constructor, the listeners that turn a changed value of the state into a call
 * on the app's parts. Where a listener is given a function instead of a single value, it follows
 * what that function reads with get(); the handlers themselves use peek(), which only looks. Of
 * the methods, only handleSleepWake is called from outside.
 */
#include "app/shell/root_controller.h"

#include "app/l10n/languages.h"
#include "app/models/app_log.h"
#include "app/models/ids.h"
#include "app/models/patch_settings.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

constexpr qsizetype kLinesKeptAfterProfileChange = 500;

}  // namespace

RootController::RootController(App& app) : m_app(app), m_state(app.state) {
  followSettings();
  followCoreSettings();
  followNetwork();
  m_state.currentProfileId.listen(this, [this] { handleProfileChange(); });
  m_state.foreground.listen(this, [this](bool foreground) {
    if (foreground) handleResume();
  });
  // The page enters as a yes or no, so a move between two pages other than the proxies leaves the
  // tuple as it was.
  listen(
      this,
      [this] {
        return std::tuple(m_state.currentPageLabel.get() == PageLabel::proxies,
                          m_state.sortNum.get(), m_state.proxiesSortType.get());
      },
      [this] { m_app.proxies.updateGroupsDebounced(); });
}

void RootController::followSettings() {
  m_state.config.listen(
      this, [this] { m_debouncer.call("savePreferences", [this] { m_app.savePreferences(); }); });
  m_state.appSetting.field(&AppSettingProps::locale)
      .watch(this, [](const std::optional<QString>& locale) {
        loadAppLocalizations(locale.value_or(QString()));
      });
  const Binding<QString> password = m_state.appSetting.field(&AppSettingProps::proxySharePassword);
  password.watch(this, [password](const QString& current) {
    // Emptying the password thus asks for a new one. The value set here is not empty, so the
    // change it causes ends at this test.
    if (current.isEmpty()) password.set(randomHexId().left(16));
  });
  const Binding<QString> secret = m_state.appSetting.field(&AppSettingProps::controllerSecret);
  secret.watch(this, [secret](const QString& current) {
    if (current.isEmpty()) secret.set(randomHexId());
  });
}

void RootController::followCoreSettings() {
  const auto reapply = [this] { m_app.setup.applyProfileDebounced({.quiet = true}); };
  m_state.updateParams.listen(this, [this] { m_app.setup.updateConfigDebounced(); });
  m_state.appSetting.listen(this,
                            [reapply](const AppSettingProps& before, const AppSettingProps& now) {
                              if (coreSettingsChanged(before, now)) reapply();
                            });
  // Only the mixed port can be moved live.
  listen(
      this,
      [this] {
        // The port comes from the patch and the app settings together, so a change to either
        // matters only if the resulting port differs.
        return withLocalProxyPorts(m_state.patchDrovakConfig.get(), m_state.appSetting.get()).port;
      },
      reapply);

  // Each new core has to be told again.
  watch(
      this,
      [this] {
        // The empty value between two cores is what makes the second one count as a change: with
        // logs wanted throughout, the values run true, nothing, true, and startLog is called
        // again.
        return m_state.coreStatus.get() == CoreStatus::connected
                   ? std::optional(m_state.appSetting->openLogs)
                   : std::nullopt;
      },
      [this](const std::optional<bool>& wanted) {
        if (wanted) *wanted ? m_app.core.startLog() : m_app.core.stopLog();
      });
}

void RootController::followNetwork() {
  m_state.suspend.listen(this, [this] { m_app.setup.followSuspension(); });
  // The network may become known while the app is still starting, when policy and scene must wait.
  listen(
      this,
      [this] {
        // Until the start has finished this gives hold, so a policy decided earlier shows up as a
        // change when init turns true, and is applied then.
        return m_state.init.get() ? m_state.connectPolicy.get() : ConnectPolicyDecision::hold;
      },
      [this] {
        m_debouncer.call("applyConnectPolicy", [this] { m_app.setup.applyConnectPolicy(); });
      });
  listen(
      this, [this] { return m_state.init.get() ? m_state.activeScene.get() : std::nullopt; },
      [this](const std::optional<SceneProps>& scene) {
        if (scene)
          applyScene(*scene).onError(this,
                                     [](const Error& error) { logFailure("apply scene", error); });
      });
}

// What belongs to the earlier profile is dropped before the new one is applied: its groups, the
// changes still pending, its delays and the older logs and requests.
void RootController::handleProfileChange() {
  m_state.groupsProfileId.set(std::nullopt);
  m_app.proxies.cancelPendingChanges();
  m_state.clearDelays();
  m_state.logs.update([](FixedList<Log>& logs) { logs.clear(kLinesKeptAfterProfileChange); });
  m_state.requests.update(
      [](FixedList<TrackerInfo>& list) { list.clear(kLinesKeptAfterProfileChange); });
  m_app.setup.applyProfileNow({.force = true, .restartConnections = true});
}

void RootController::handleResume() {
  // A return to the foreground during the start is ignored.
  if (!m_state.init.peek()) return;
  printLog("resumed");
  const NetworkDetectionState& detection = m_state.networkDetection.peek();
  if (!detection.ipInfo && !detection.isLoading) incrementCounter(m_state.checkIpNum);
  m_app.clipboard.checkClipboardForLink();
  m_app.updates.runScheduledUpdates();
}

Future<void> RootController::applyScene(SceneProps scene) {
  const ConfigFileIndex files = m_app.configs.files().peek();
  // A scene whose configuration is already current, or no longer exists, still sets its mode and
  // server. If the switch fails, neither is touched.
  if (scene.configId != files.currentId && files.find(scene.configId) != nullptr)
    AWAIT(m_app.configs.useConfig(scene.configId));
  // Read after the await, so the comparison is with the mode in force once the configuration has
  // been switched.
  if (m_state.patchDrovakConfig.peek().mode != scene.mode) m_app.setup.changeMode(scene.mode);
  // Kept in the profile too, or the next apply would bring the earlier server back.
  if (!scene.node.isEmpty()) m_app.proxies.selectProxy(kGlobalGroup, scene.node);
  co_return {};
}

void RootController::handleSleepWake(bool sleeping) {
  if (!m_state.appSetting.peek().disconnectOnSleep) return;
  // The flag is set only if the connection was on, so one that the user had switched off before
  // the sleep is not brought back on waking. The exchange clears it, so a second wake does
  // nothing.
  if (sleeping && m_state.isStart.peek()) {
    m_stoppedBySleep = true;
    m_app.setup.updateStatus(false);
  } else if (!sleeping && std::exchange(m_stoppedBySleep, false)) {
    // Waking goes through the connect policy and does not simply switch on, as the network may be
    // another one by now.
    m_app.setup.applyConnectPolicy();
  }
}

}  // namespace kestrune::app
