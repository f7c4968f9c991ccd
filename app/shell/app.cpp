/*
 * Builds the services around one shared state and takes them through loading, starting and
 * shutting down. `load` fills the state from what is stored and creates the controller last, so
 * the controller's presence tells the other methods that loading succeeded. `start` then brings up
 * the core and hands over to the background updates. `shutdown` keeps its future in `m_shutdown`,
 * which marks the end for a `start` still under way and is what later calls get back. An adapter
 * at the top lets the profile and configuration actions reach the network and the core without
 * knowing the app.
 */
#include "app/shell/app.h"

#include <QOperatingSystemVersion>

#include "app/config_compile/script_runner.h"
#include "app/core_link/helper_launchers.h"
#include "app/delay_probe/delay_probe.h"
#include "app/models/app_log.h"
#include "app/shell/config_source.h"
#include "app/shell/root_controller.h"
#include "app/state/coroutine.h"
#include "platform/this_process.h"

namespace kestrune::app {
namespace {

// Holds nothing but a reference to the app. The two calls that need an answer from the core go
// through `withCore` first, so they also work after the core was lost.
class LinkedProfileServices final : public ProfileServices {
 public:
  explicit LinkedProfileServices(App& app) : m_app(app) {}

  Future<SubscriptionResponse> downloadSubscription(const Profile& profile) override {
    return m_app.http
        .getFileResponseForUrl(profile.url, profile.userAgent,
                               subscriptionRequestOptions(m_app.state))
        .then(&m_app, [](const HttpResponse& response) {
          return SubscriptionResponse{response.body, response.headers["subscription-userinfo"]};
        });
  }

  Future<QByteArray> download(const QString& url) override {
    return m_app.http.getFileResponseForUrl(url).then(
        &m_app, [](const HttpResponse& response) { return response.body; });
  }

  Future<QString> validateConfig(const QString& path) override {
    return withCore().then(&m_app, [this, path] { return m_app.core.validateConfig(path); });
  }

  Future<QString> clearEffect(qint64 profileId) override {
    return withCore().then(&m_app,
                           [this, profileId] { return m_app.core.clearProfileEffect(profileId); });
  }

  void applyProfileDebounced(bool quiet) override {
    m_app.setup.applyProfileDebounced({.quiet = quiet});
  }
  void testAllProxyDelays() override { m_app.proxies.testAllProxyDelays(); }

 private:
  // Starts a lost core again. Whether its configuration then applies does not matter here.
  Future<void> withCore() {
    // Any status but `disconnected` passes at once, without asking for a new connection.
    if (m_app.state.coreStatus.peek() != CoreStatus::disconnected) return {};
    // The outcome is judged by the core's status: once it is connected, a failure of the request
    // is dropped and the caller's work goes on. Otherwise the request's own status is passed on.
    return m_app.setup.requestCoreConnect().onResult(&m_app, [this](const Status& status) {
      return m_app.state.coreStatus.peek() == CoreStatus::connected ? Status() : status;
    });
  }

  App& m_app;
};

}  // namespace

// Members are built in the order the header declares them, whatever the order here, and many take
// references to earlier ones, so moving a declaration can hand out a member not yet built.
// `m_profileServices` stands among the public members for this reason: `profiles` and `configs`
// are given it. The callbacks handed to `setup` run against the order, as they use `proxies`,
// which is built after it; they must not be called before construction ends.
App::App(const AppPaths& appPaths)
    : paths(appPaths),
      instance(paths),
      preferences(paths.preferencesPath()),
      database(paths.databaseFilePath()),
      settings(paths, preferences, database),
      profileList(state, database),
      statistics(paths.inSupport("statistics")),
      vpnLog(paths.inSupport("vpn_logs"), "vpn-"),
      proxyLog(paths.inSupport("proxy_logs"), "proxy-"),
      dnsLog(paths.inSupport("dns_logs"), "dns-"),
      helperClient(paths.program, paths.helper.isEmpty() ? kHelperServiceUrl : paths.helper),
      helperSetup(state, notices, helperClient, paths.program),
      core(makeChoosingCoreLauncher(
          helperClient, paths.program + "/KestruneCore" + toQString(platform::ProgramSuffix()))),
      http(state),
      geo(state, paths, notices, core, http),
      setup(state, paths, notices, core, profileList,
            {.prepareConfig = [this](QObject* owner) { return prepareCurrentConfig(*this, owner); },
             .refreshGroupsAndProviders = [this] { return proxies.refreshGroupsAndProviders(); },
             .authorizeTun =
                 [this](bool tunWanted) { return helperSetup.ensureTunAuthorization(tunWanted); }}),
      proxies(state, core, profileList, setup),
      traffic(state, core, statistics, vpnLog, proxyLog),
      nameServerProbe(latencyOfHost),
      m_profileServices(std::make_unique<LinkedProfileServices>(*this)),
      profiles(state, profileList, paths, notices, *m_profileServices),
      configs(state, paths, notices, *m_profileServices),
      clipboard(state, profiles),
      updates(state, notices, profiles, configs, geo) {
  setScriptProgramFolder(paths.program);
}

// Defined here because the header only declares `RootController`, and destroying the `unique_ptr`
// to it needs the whole type.
App::~App() = default;

Future<void> App::load() {
  // First, for what follows may rewrite the settings and the database.
  AWAIT(instance.acquire());
  AWAIT(preferences.load());
  const Config config = AWAIT(settings.loadConfig());
  state.setConfig(config);
  AWAIT(profileList.load());
  statistics.loadSessionFile();

  state.deviceId.set(settings.ensureDeviceId());
  // Qt gives -1 for a version it does not know, which is stored as 0.
  state.version.set(std::max(QOperatingSystemVersion::current().majorVersion(), 0));
  state.notificationsPermission.set(true);  // a desktop never withholds it
  // Comes last: `savePreferences` and `handleSleepWake` take a controller as the sign that the
  // state holds what was loaded.
  m_controller = std::make_unique<RootController>(*this);
  co_return {};
}

Future<void> App::start() {
  // Begun before the core's steps and awaited after them, so that the two overlap. A failure here
  // is logged and does not stop the start.
  const Future<void> reloaded = configs.reload();
  AWAIT(setup.reattachCore());
  AWAIT(setup.runAutoSetup());
  const Status status = AWAIT_RESULT(reloaded);
  if (!status) logFailure("load configurations", status.error());
  // A shutdown may have begun during one of the waits above. The controller is then gone and the
  // database closing, so no log receiver or scheduler may be set up any more.
  if (m_shutdown) co_return {};

  setLogReceiver(this, [this](const Log& line) {
    state.logs.mutate([&](FixedList<Log>& logs) { logs.add({line}); });
  });
  state.init.set(true);
  profiles.removeDuplicateProfiles();
  updates.startScheduler();
  updates.runScheduledUpdates();
  clipboard.checkClipboardForLink();
  co_return {};
}

Future<void> App::savePreferences() {
  // Before a successful load the state holds only defaults, which must not replace what is stored.
  return m_controller ? settings.saveConfig(state.config.peek()) : Future<void>();
}

Future<void> App::shutdown(bool saveSettings) {
  // Later calls get the first one's future, and their `saveSettings` has no effect.
  if (m_shutdown) return *m_shutdown;
  std::vector<Future<void>> steps;
  if (saveSettings)
    steps = {savePreferences(), statistics.saveSessionFile(), vpnLog.flush(), proxyLog.flush()};
  // Only after the saves have been called: without a controller `savePreferences` would return at
  // once and write nothing. The database is closed after them for a like reason, so that the calls
  // to save come before the call to close.
  m_controller.reset();
  endScriptPrograms();
  steps.push_back(database.close());
  steps.push_back(core.closeCoreService());
  m_shutdown = whenAll(steps).onDone(this, [] { printLog("exit"); });
  return *m_shutdown;
}

void App::handleSleepWake(bool sleeping) {
  if (m_controller) m_controller->handleSleepWake(sleeping);
}

void App::handleMemoryPressure() {
  // Connections are closed only if the user has the monitor on and the app is switched on.
  if (state.appSetting.peek().memoryPressureMonitor && state.isStart.peek())
    core.closeCoreConnections();
}

}  // namespace kestrune::app
