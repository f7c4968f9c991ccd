#include "app/window/desktop_services.h"

#include "app/models/app_log.h"
#include "app/profiles/app_link/app_link.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/window/main_window.h"
#include "base/build_settings.h"
#include "platform/desktop/link_schemes.h"
#include "platform/desktop/notifications.h"
#include "platform/desktop/session_events.h"
#include "platform/desktop/start_at_login.h"

namespace kestrune::app {
namespace {

Mode nextMode(Mode mode) {
  if (mode == Mode::rule) return Mode::global;
  return mode == Mode::global ? Mode::direct : Mode::rule;
}

}  // namespace

DesktopServices::DesktopServices(App& app, MainWindow& window, const ServiceSettings& services)
    : m_app(app),
      m_window(window),
      m_program(QCoreApplication::applicationFilePath()),
      m_networks(app.state),
      m_usage(app.http, services.usageBase,
              [&window] { return window.size() * window.devicePixelRatio(); }),
      m_updateChecker(app.http, services,
                      [this](const QString& origin) { m_usage.setReportingHost(origin); }),
      m_updateOffer(app, window, m_updateChecker) {
  registerUrlSchemes();

  const Binding<bool> autoLaunch = app.state.appSetting.field(&AppSettingProps::autoLaunch);
  setLaunchAtLogin(autoLaunch.get());
  autoLaunch.listen(this, [this](bool wanted) {
    m_debouncer.call("autoLaunch", [this, wanted] { setLaunchAtLogin(wanted); });
  });

  app.state.hotKeyActions.watch(this,
                                [this](const QList<HotKeyAction>& list) { registerHotKeys(list); });
  connect(&app.notices, &Notices::desktopNotification, this,
          [](const QString& text) { platform::ShowNotification("Kestrune", text.trimmed()); });
  platform::WatchSleep(this, [&app](bool sleeping) { app.handleSleepWake(sleeping); });
  platform::WatchMemoryPressure(this, [&app] { app.handleMemoryPressure(); });
  platform::WatchTermination(this, [&window] { window.quitApp(); });

  // No screen shows the public address, so nobody is asked for it unless the build wants that.
  if (!build::kPublicIpCheck.empty()) m_publicIp.emplace(app.state, app.http, outside::kIpServices);
  m_usage.initUsageReporter(app.preferences, toQString(build::kVersion));
  connect(&app, &App::updateCheckRequested, this, [this] { m_updateOffer.checkForUpdates(true); });
  app.state.init.watch(this, [this](bool started) {
    if (started && m_updateChecker.hasService()) m_updateOffer.checkForUpdates(false);
  });
}

// At every start, so that moving the program repairs the links.
void DesktopServices::registerUrlSchemes() {
  m_entryWriter
      .run([program = m_program] {
        QFile logo(":/pictures/logo.svg");
        return platform::RegisterLinkSchemes(
            kAppLinkSchemes, program,
            logo.open(QIODevice::ReadOnly) ? logo.readAll() : QByteArray());
      })
      .onError(this, [](const Error& error) { logFailure("register link schemes", error); });
}

void DesktopServices::setLaunchAtLogin(bool wanted) {
  m_entryWriter
      .run([wanted, program = m_program] {
        if (platform::IsLaunchAtLoginEnabled(program) == wanted) return Status();
        return wanted ? platform::EnableLaunchAtLogin(program) : platform::DisableLaunchAtLogin();
      })
      .onError(this, [](const Error& error) { logFailure("launch at login", error); });
}

void DesktopServices::registerHotKeys(const QList<HotKeyAction>& bindings) {
  m_hotKeys.UnregisterAll();
  for (const HotKeyAction& binding : bindings) {
    const auto holds = [&](KeyboardModifier modifier) {
      return binding.modifiers.contains(modifier);
    };
    // Keyboards keep Fn to themselves: without it, another combination than the user's would be
    // taken.
    if (!binding.key || binding.modifiers.empty() || holds(KeyboardModifier::fn)) continue;
    const platform::HotKey key{.usage = *binding.key,
                               .alt = holds(KeyboardModifier::alt),
                               .caps_lock = holds(KeyboardModifier::capsLock),
                               .control = holds(KeyboardModifier::control),
                               .meta = holds(KeyboardModifier::meta),
                               .shift = holds(KeyboardModifier::shift)};
    const Status registered =
        m_hotKeys.Register(key, [this, action = binding.action] { runHotAction(action); });
    if (!registered) logFailure("register hot key", registered.error());
  }
}

void DesktopServices::runHotAction(HotAction action) {
  AppState& state = m_app.state;
  switch (action) {
    case HotAction::start:
      m_app.setup.toggleConnection();
      break;
    case HotAction::view:
      m_window.toggleWindowVisibility();
      break;
    case HotAction::mode:
      state.patchDrovakConfig.update(
          [](PatchDrovakConfig& patch) { patch.mode = nextMode(patch.mode); });
      break;
    case HotAction::proxy:
      state.networkSetting.update(
          [](NetworkProps& props) { props.systemProxy = !props.systemProxy; });
      break;
    case HotAction::tun:
      state.patchDrovakConfig.update(
          [](PatchDrovakConfig& patch) { patch.tun.enable = !patch.tun.enable; });
      break;
  }
}

}  // namespace kestrune::app
