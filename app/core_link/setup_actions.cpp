#include "app/core_link/setup_actions.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <algorithm>

#include "app/core_link/geo_actions.h"
#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/models/patch_settings.h"
#include "app/state/coroutine.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

// What the core says to the configuration of no profile. Other complaints end in "is empty" too.
bool isEmptyFileAnswer(const QString& answer) {
  return answer.startsWith("configuration file ") && answer.endsWith(" is empty");
}

// Passes over those that the core held already.
Status checkPortsAreFree(std::pair<int, int> ports,
                         std::initializer_list<std::pair<int, int>> held) {
  const auto isHeld = [&](int port) {
    return std::ranges::any_of(
        held, [&](std::pair<int, int> pair) { return port == pair.first || port == pair.second; });
  };
  if (!isHeld(ports.first)) TRY(checkPortIsFree(ports.first));
  if (ports.second != ports.first && !isHeld(ports.second)) TRY(checkPortIsFree(ports.second));
  return {};
}

Error linkLost() {
  return coreMethodError(kErrTransportDisconnected, "Core transport disconnected");
}

}  // namespace

Status checkPortIsFree(int port) {
  QTcpServer probe;
  probe.setProxy(QNetworkProxy::NoProxy);
  if (port == 0 || probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) return {};
  if (probe.serverError() == QAbstractSocket::AddressInUseError)
    return Fail("{}\n\n127.0.0.1:{}: {}", AppStrings::localPortUnavailable(), port,
                probe.errorString());
  return Fail("127.0.0.1:{}: {}", port, probe.errorString());
}

SetupActions::SetupActions(AppState& state, const AppPaths& paths, Notices& notices, CoreApi& core,
                           ProfileList& profiles, Steps steps)
    : m_state(state),
      m_paths(paths),
      m_notices(notices),
      m_core(core),
      m_profiles(profiles),
      m_steps(std::move(steps)) {
  m_ticker.setInterval(std::chrono::seconds(1));
  m_ticker.setTimerType(Qt::PreciseTimer);
  m_ticker.callOnTimeout(this, [this] { m_state.runTime.set(m_sinceStart.elapsed()); });
  connect(&core.events(), &CoreEventBus::crashed, this, &SetupActions::handleCrash);
  m_state.init.listen(this, [this](bool started) {
    if (started && std::exchange(m_startWhenStarted, false) && !m_state.isStart.peek())
      updateStatus(true);
  });
  // As when switching on, but for a port that the settings open while the client is on. The core
  // may still hold those of the configuration that it has, until the change reaches it.
  listen(
      this,
      [this] { return localProxyPorts(m_state.patchDrovakConfig.get(), m_state.appSetting.get()); },
      [this](std::pair<int, int> ports) {
        if (!m_listening || ports.first == 0 || ports == m_openedPorts) return;
        if (const Status free = checkPortsAreFree(ports, {m_openedPorts, m_appliedPorts}); !free)
          return switchOffBecause(toQString(free.error()));
        m_openedPorts = ports;
      });
}

Future<void> SetupActions::toggleConnection() {
  if (m_state.isStart.peek()) return updateStatus(false);
  if (!m_state.init.peek()) {
    m_startWhenStarted = true;
    return {};
  }
  return updateStatus(true);
}

Future<void> SetupActions::updateStatus(bool start, bool reapply) {
  if (start && !reapply && !m_state.init.peek()) return {};
  const int request = recordStartRequest(start);
  if (!start) return handleStop(request);
  if (reapply) m_autoSetupPending = false;
  if (!m_connect.isDone() || m_state.coreStatus.peek() == CoreStatus::disconnected)
    return requestCoreConnect();
  return handleStart(request, reapply || !m_appliedDigest);
}

int SetupActions::recordStartRequest(bool start) {
  const int request = ++m_startRequest;
  if (!start) {
    m_ticker.stop();
    m_debouncer.cancel("applyProfile");
    m_pendingApply = {};
    m_state.runTime.set(std::nullopt);
  } else if (!m_ticker.isActive()) {
    m_state.localProxyOpened.set(false);
    m_sinceStart.start();
    m_ticker.start();
    m_state.runTime.set(0);
  }
  return request;
}

Future<void> SetupActions::handleStart(int request, bool reapply) {
  Status status;
  if (reapply) status = AWAIT_RESULT(applyProfileNow({.force = true}));
  if (!status) {
    if (request == m_startRequest) updateStatus(false);
    co_return status;
  }
  status = AWAIT_RESULT(runListenerStep());
  if (request != m_startRequest) co_return status;
  if (!status && status.error().Is(kErrPortNotOpened)) {
    status = AWAIT_RESULT(reapplyAfterPortFailure(status));
  } else if (!status) {
    switchOffBecause(toQString(status.error()));
  } else if (!reapply) {
    applyProfileDebounced({.force = true, .quiet = true});
  }
  // A suspended app opens it when the suspension ends.
  if (status && request == m_startRequest && !m_state.suspend.peek())
    m_state.localProxyOpened.set(true);
  co_return status;
}

Future<void> SetupActions::handleStop(int request) {
  const Status status = AWAIT_RESULT(runListenerStep());
  if (request != m_startRequest) co_return status;
  if (m_state.coreStatus.peek() == CoreStatus::connected) m_core.resetCoreTraffic();
  m_state.traffics.update([](FixedList<Traffic>& samples) { samples.clear(); });
  m_state.totalTraffic.set({});
  incrementCounter(m_state.checkIpNum);
  co_return status;
}

// Goes by the switch as it is when the step's turn comes, so steps that pile up end in agreement.
Future<void> SetupActions::runListenerStep() {
  return m_listenerLock.runLocked(this, [this]() -> Future<void> {
    const bool wasListening = std::exchange(m_listening, false);
    if (m_state.coreStatus.peek() != CoreStatus::connected) return {};
    if (!m_state.isStart.peek() || m_state.suspend.peek()) return m_core.stopCoreListener();
    const std::pair<int, int> ports =
        localProxyPorts(m_state.patchDrovakConfig.peek(), m_state.appSetting.peek());
    if (!wasListening) TRY(checkPortsAreFree(ports, {}));
    m_listening = true;
    m_openedPorts = ports;
    return m_core.startCoreListener();
  });
}

void SetupActions::changeMode(Mode mode) {
  m_state.patchDrovakConfig.field(&PatchDrovakConfig::mode).set(mode);
  if (mode == Mode::global)
    m_profiles.updateCurrentProfile(
        [](Profile& profile) { profile.currentGroupName = kGlobalGroup; });
}

Future<void> SetupActions::applyProfileNow(ApplyOptions options) {
  return m_setupLock.runLocked(this, [this, options] { return runReportedSetup(options); });
}

void SetupActions::applyProfileDebounced(ApplyOptions options) {
  m_pendingApply = {
      .force = options.force || m_pendingApply.force,
      .quiet = options.quiet,
      .restartConnections = options.restartConnections || m_pendingApply.restartConnections};
  m_debouncer.call("applyProfile", [this] { applyProfileNow(std::exchange(m_pendingApply, {})); });
}

Future<void> SetupActions::runReportedSetup(ApplyOptions options) {
  // The next core is set up as it connects.
  if (m_state.coreStatus.peek() != CoreStatus::connected) co_return {};
  LoadingFlag& loading = m_state.loading(LoadingTag::proxies);
  if (!options.quiet) loading.startLoading();
  const bool hadConfig = m_appliedDigest.has_value();
  const Status status = AWAIT_RESULT(runSetupTask(options));
  if (!options.quiet) loading.stopLoading();
  if (status) co_return status;

  logFailure("setup", status.error());
  // A lost link has its own notice, and a closed one needs none.
  if (status.error().Is(kErrTransportDisconnected)) co_return status;
  if (!m_appliedDigest && m_state.isStart.peek()) {
    switchOffBecause(toQString(status.error()));
  } else if (!options.quiet || hadConfig != m_appliedDigest.has_value()) {
    m_notices.showFailure(toQString(status.error()));
  }
  co_return status;
}

Future<void> SetupActions::runSetupTask(ApplyOptions options) {
  int core = readyCore();
  if (AWAIT(authorizeTun())) {
    options.force = true;
    core = readyCore();
  }
  const std::optional<qint64> profile = m_state.currentProfileId.peek();
  // A compile takes as long as the profile's script runs, and the user may switch to another
  // profile meanwhile: the switch asks for a set-up of its own, and this one, or its failure, is
  // nobody's. Its compile is ended there, its script with it, so that the next one need not wait.
  const QPointer<QObject> compile = new QObject(this);
  m_state.currentProfileId.listen(compile, [compile = compile.data()] { compile->deleteLater(); });
  const Result<PreparedConfig> compiled = AWAIT_RESULT(m_steps.prepareConfig(compile));
  if (!compile || m_state.currentProfileId.peek() != profile) co_return {};
  delete compile.data();
  // One whose core has gone meanwhile fails as that loss, which may be why its compile failed.
  AWAIT(checkCoreStays(core));
  const PreparedConfig config = AWAIT(compiled);
  if (config.digest == m_appliedDigest && !options.force) co_return {};
  const Status applied =
      AWAIT_RESULT(applyCompiledConfig(config, options.restartConnections, core));
  if (applied) m_appliedPorts = config.localPorts;
  // After a refusal too: the core has then dropped the groups that are on show.
  const Status refreshed = AWAIT_RESULT(m_steps.refreshGroupsAndProviders());
  if (!refreshed) logFailure("refresh providers", refreshed.error());
  co_return applied;
}

Future<void> SetupActions::applyCompiledConfig(PreparedConfig config, bool restartConnections,
                                               int core) {
  AWAIT(runInWorker([path = toPath(m_paths.coreConfigPath()), yaml = config.yaml] {
    return platform::WriteFile(path, toView(yaml));
  }));
  AWAIT(checkCoreStays(core));
  const Result<QString> answer = AWAIT_RESULT(m_core.setupCoreConfig(config.params));
  m_appliedDigest.reset();  // a core that refuses falls back to its defaults
  if (!answer) co_return Fail(answer.error());
  if (isEmptyFileAnswer(*answer)) {
    // Its defaults open no port, and the system's proxy may be pointing at one.
    AWAIT(runUpdateConfig());
  } else if (!answer->isEmpty()) {
    co_return Fail("{}", *answer);
  }
  m_appliedDigest = config.digest;

  if (restartConnections && m_state.isStart.peek()) {
    AWAIT(m_core.closeCoreConnections());
    AWAIT(m_core.resetCoreConnections());
  }
  incrementCounter(m_state.checkIpNum);
  co_return {};
}

void SetupActions::updateConfigDebounced() {
  // Under the lock, or a set-up that began before the change would undo it.
  m_debouncer.call("updateConfig", [this] {
    m_setupLock.runLocked(this, [this] { return runUpdateConfig(); })
        .onError(this, [this](const Error& error) {
          logFailure("updateConfig", error);
          reapplyAfterPortFailure(Fail(error));
        });
  });
}

Future<void> SetupActions::reapplyAfterPortFailure(const Status& status) {
  if (status || !status.error().Is(kErrPortNotOpened) || !m_state.isStart.peek()) return status;
  return applyProfileNow({.force = true});
}

Future<bool> SetupActions::authorizeTun() {
  if (!m_steps.authorizeTun) co_return false;
  const bool current = AWAIT(m_steps.authorizeTun(m_state.patchDrovakConfig.peek().tun.enable));
  if (current) co_return false;
  // The helper is new: the core that runs was started without it. The one started through it
  // knows nothing yet, and is told all that the other was told but its configuration, which the
  // caller applies next.
  const Status restarted = AWAIT_RESULT(bringUpCore(true));
  if (!restarted) {
    m_state.authorizedTunEnable.set(TunAuthorizationState::none);
    // Not as a lost link: that one came while the link was connecting, so no crash notice has
    // switched off or told of it.
    co_return Fail(Error(restarted.error().text()));
  }
  AWAIT(runListenerStep());
  co_return true;
}

Future<void> SetupActions::runUpdateConfig() {
  if (m_state.coreStatus.peek() != CoreStatus::connected) co_return {};
  const int core = readyCore();
  // A core started anew has no configuration to update.
  if (AWAIT(authorizeTun())) co_return AWAIT_RESULT(runSetupTask({.force = true}));
  AWAIT(checkCoreStays(core));
  UpdateParams params = m_state.updateParams.peek();
  params.tun.enable =
      params.tun.enable && m_state.authorizedTunEnable.peek() == TunAuthorizationState::authorized;
  // Only a TUN that is on forces IPv6 on.
  if (!params.tun.enable) params.ipv6 = m_state.patchDrovakConfig.peek().ipv6;
  const QString answer = AWAIT(m_core.updateCoreConfig(params));
  // The mixed port moves with it; the ports of compatibility mode only with a set-up.
  if (answer.isEmpty() && params.mixedPort != 0)
    m_appliedPorts = {params.mixedPort, params.mixedPort};
  incrementCounter(m_state.checkIpNum);
  co_return answer.isEmpty() ? Status() : Fail(portNotOpened(answer.toStdString()));
}

void SetupActions::followSuspension() {
  if (!m_state.isStart.peek()) return;
  // Closed until the core opens it again after the suspension.
  if (m_state.suspend.peek()) m_state.localProxyOpened.set(false);
  const int change = ++m_suspensionChanges;
  m_debouncer.call("suspend", [this, change] {
    runListenerStep()
        .onResult(this,
                  [this](const Status& status) -> Future<void> {
                    // Another program may have taken the port while it was closed. A lost core
                    // has a notice of its own.
                    if (!status && !status.error().Is(kErrPortNotOpened) &&
                        !status.error().Is(kErrTransportDisconnected)) {
                      switchOffBecause(toQString(status.error()));
                      return status;
                    }
                    return reapplyAfterPortFailure(status);
                  })
        .then(this, [this, change] {
          // A step that closed the port for the suspension may end after the suspension has: the
          // port stays closed until the step that follows opens it.
          if (change == m_suspensionChanges && !m_state.suspend.peek())
            m_state.localProxyOpened.set(true);
          incrementCounter(m_state.checkIpNum);
        });
  });
}

void SetupActions::applyConnectPolicy() {
  const ConnectPolicyDecision policy = m_state.connectPolicy.peek();
  if (!m_state.init.peek() || policy == ConnectPolicyDecision::hold) return;
  const bool start = policy == ConnectPolicyDecision::connect;
  if (start == m_state.isStart.peek()) return;
  if (!start) announceDisconnect();
  updateStatus(start);
}

Future<void> SetupActions::requestCoreConnect() {
  ++m_connectRequests;
  if (m_connect.isDone()) m_connect = connectCore();
  return m_connect;
}

Future<void> SetupActions::connectCore() {
  Status status = AWAIT_RESULT(bringUpCore(true));
  if (!status) {
    switchOffBecause(toQString(status.error()));
    co_return status;
  }
  for (int handled = 0; handled < m_connectRequests;) {
    handled = m_connectRequests;
    if (m_state.coreStatus.peek() != CoreStatus::connected) {
      // Lost again meanwhile; a switch-on since then must not stand.
      if (m_state.isStart.peek()) updateStatus(false);
      co_return Fail("{}", AppStrings::coreStoppedTip());
    }
    if (m_state.isStart.peek()) {
      m_autoSetupPending = false;
      status = AWAIT_RESULT(handleStart(recordStartRequest(true), true));
    } else {
      status = AWAIT_RESULT(applyProfileNow({.force = true}));
    }
  }
  co_return status;
}

Future<void> SetupActions::bringUpCore(bool fresh) {
  m_state.coreStatus.set(CoreStatus::connecting);
  m_appliedDigest.reset();
  const Future<void> seeded = runInWorker([paths = m_paths] {
    // Only rules that name geo data need it, and the core can download it.
    if (const Status status = installBundledGeoData(paths); !status) {
      printLog(qformat("Failed to initialize geo data: {}", status.error()), LogLevel::error);
    }
  });
  const Status status = AWAIT_RESULT(
      whenAll({fresh ? m_core.requestCoreRestart() : m_core.requestCoreRunning(), seeded})
          .then(this, [this] { return m_core.getIsInit(); })
          .then(this,
                [this](bool isInit) {
                  return isInit ? readyFuture(true)
                                : m_core.initCore({m_paths.support, m_state.version.peek()});
                })
          .then(this, [this](bool result) -> Status {
            printLog(qformat("init result: {}", result));
            if (!result) return Fail("the core did not initialise");
            // A loss while the link was still connecting was passed over by handleCrash().
            if (m_core.supervisor().phase() != DesktopCorePhase::running) return Fail(linkLost());
            return {};
          }));
  if (!status) logFailure("start core", status.error());
  m_state.coreStatus.set(status ? CoreStatus::connected : CoreStatus::disconnected);
  co_return status;
}

Future<void> SetupActions::reattachCore() {
  return bringUpCore(false).onResult(this, [](const Status&) {});
}

Future<void> SetupActions::runAutoSetup() {
  if (!m_autoSetupPending) {
    printLog("init status cancel");
    return {};
  }
  printLog("init status");
  const bool start =
      m_state.isStart.peek() || m_state.connectPolicy.peek() == ConnectPolicyDecision::connect;
  return (start ? updateStatus(true, true) : applyProfileNow({.force = true}))
      .onResult(this, [](const Status&) {});
}

int SetupActions::readyCore() const {
  return m_state.coreStatus.peek() == CoreStatus::connected ? m_core.supervisor().run() : 0;
}

Status SetupActions::checkCoreStays(int core) const {
  if (core == 0 || readyCore() != core) return Fail(linkLost());
  return {};
}

void SetupActions::handleCrash() {
  if (m_state.coreStatus.peek() != CoreStatus::connected) return;
  m_appliedDigest.reset();
  m_state.coreStatus.set(CoreStatus::disconnected);
  if (m_state.isStart.peek()) switchOffBecause(AppStrings::coreStoppedTip());
  announceDisconnect();
}

void SetupActions::switchOffBecause(const QString& reason) {
  if (m_state.isStart.peek()) updateStatus(false);
  m_notices.showFailure(reason);
}

void SetupActions::announceDisconnect() {
  const AppSettingProps& settings = m_state.appSetting.peek();
  if (settings.showDisconnectInfo || settings.vpnReminder)
    m_notices.showDesktopNotification(AppStrings::vpnDisconnectedHint());
}

}  // namespace kestrune::app
