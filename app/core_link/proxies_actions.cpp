/*
 * Reloads the proxy groups from the core into AppState, sends chosen servers back, and runs delay
 * tests. Core events and finished changes end in updateGroups(), mostly through named debounce
 * keys that merge bursts into one reload. A tap is first recorded in the profile and then sent to
 * the core, so the choice survives if the core isn't connected. Coroutines here can be overtaken
 * while they wait, so they compare profile ids, refresh numbers or the core's status again
 * afterwards.
 */
#include "app/core_link/proxies_actions.h"

#include "app/models/app_log.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

constexpr int kMostGroupAttempts = 3;
constexpr std::chrono::milliseconds kGroupRetryPause{200};
constexpr std::chrono::seconds kQuietTime{5};
constexpr qsizetype kDelayBatchSize = 50;

// A group that a configuration lacks is no failure, nor is a core that is still starting.
bool isRealFailure(const QString& answer) {
  // An empty answer means success. The two tolerated texts are matched whole, so any other wording
  // counts as a failure.
  return !answer.isEmpty() && answer != "Not found group" && answer != "not initialized";
}

// One key per group, so quick choices in two groups don't replace each other.
QString changeKey(const QString& groupName) { return "changeProxy " + groupName; }

}  // namespace

ProxiesActions::ProxiesActions(AppState& state, CoreApi& core, ProfileList& profiles,
                               SetupActions& setup)
    : m_state(state), m_core(core), m_profiles(profiles), m_setup(setup) {
  connect(&core.events(), &CoreEventBus::providerLoaded, this,
          &ProxiesActions::handleProviderLoaded);
  connect(&core.events(), &CoreEventBus::delayMeasured, this, [this](const Delay& delay) {
    m_state.setDelay(delay);
    updateGroupsOnceQuiet("updateDelay");
  });
}

Future<void> ProxiesActions::updateGroups() {
  if (m_state.coreStatus.peek() != CoreStatus::connected) co_return {};
  const std::optional<qint64> profileId = m_state.currentProfileId.peek();
  const int refresh = ++m_refreshesStarted;
  printLog("updateGroups");
  const Result<QList<Group>> groups = AWAIT_RESULT(loadGroups());
  if (!groups)
    printLog(qformat("updateGroups error: {}", groups.error()), logLevelForError(groups.error()));
  // Refreshes may finish out of order: if 5 is shown before 4 returns, 4 < 5 and the older answer
  // is dropped. A load that began under another profile is dropped too.
  if (m_state.currentProfileId.peek() != profileId || refresh < m_refreshShown) co_return {};

  m_refreshShown = refresh;
  // Set together, so that no listener sees one profile's groups under another's id. A failed load
  // clears both, and selectShownProxy() then ignores taps.
  batchChanges([&] {
    m_state.groupsProfileId.set(groups ? profileId : std::nullopt);
    m_state.groups.set(groups.value_or(QList<Group>()));
  });
  co_return AWAIT_RESULT(useFirstServerByDefault());
}

// Until something is chosen the screens mark the first server as the default, while the core's
// GLOBAL starts on DIRECT: in global mode traffic that is shown as proxied would leave unprotected.
Future<void> ProxiesActions::useFirstServerByDefault() {
  const Group* global = findGroup(m_state.groups.peek(), kGlobalGroup);
  if (global == nullptr || global->now != "DIRECT") return {};
  const QList<Proxy> servers = collectNodeNames(m_state.groups.peek());
  const QString chosen = m_state.selectedMap.peek().value(kGlobalGroup);
  const auto isChosen = [&](const Proxy& member) { return member.name == chosen; };
  // A recorded choice that GLOBAL still contains is left alone, even if it is DIRECT. A choice
  // that names no member counts as none.
  if (servers.isEmpty() || std::any_of(global->all.begin(), global->all.end(), isChosen)) return {};
  return m_core.changeCoreProxy(kGlobalGroup, servers.first().name)
      .onResult(this, [this](const Result<QString>& answer) {
        // Reloads only after the core accepted the change. updateGroups() calls this method again,
        // so reloading after a refusal would repeat without end while GLOBAL stays on DIRECT.
        if (answer && answer->isEmpty()) updateGroupsDebounced();
      });
}

Future<QList<Group>> ProxiesActions::loadGroups() {
  // No groups may mean a core that isn't ready. Three attempts with two pauses give it about 400
  // ms, after which the empty list is returned as it is.
  for (int attempt = 1;; ++attempt) {
    const SharedValue data = AWAIT(m_core.getCoreProxies());
    // The sorting inputs are read here on the UI thread, afresh for each attempt; the worker sees
    // only what was captured.
    const QList<Group> groups = AWAIT(runInWorker(
        [data, order = GroupOrder{m_state.proxiesSortType.peek(), m_state.delayDataSource.peek(),
                                  m_state.selectedMap.peek(), m_state.realTestUrl()}] {
          return computeGroups(*data, order);
        }));
    if (!groups.isEmpty() || attempt == kMostGroupAttempts) co_return groups;
    AWAIT(delay(kGroupRetryPause));
  }
}

void ProxiesActions::updateGroupsDebounced() {
  m_debouncer.call("updateGroups", [this] { updateGroups(); });
}

// Each source waits out the quiet time under its own key, then joins the shared "updateGroups"
// key, so delays and providers that settle together cause one reload.
void ProxiesActions::updateGroupsOnceQuiet(const QString& key) {
  m_debouncer.call(
      key, [this] { updateGroupsDebounced(); }, kQuietTime);
}

Future<void> ProxiesActions::refreshGroupsAndProviders() {
  AWAIT(updateGroups());
  // The core may have gone while the groups were loading.
  if (m_state.coreStatus.peek() != CoreStatus::connected) co_return {};
  const QList<ExternalProvider> providers = AWAIT(m_core.fetchExternalProviders());
  m_state.providers.set(providers);
  co_return {};
}

void ProxiesActions::handleProviderLoaded(const QString& name) {
  m_core.getCoreExternalProvider(name).then(
      this, [this](const std::optional<ExternalProvider>& provider) {
        if (provider) m_state.setExternalProvider(*provider);
        updateGroupsOnceQuiet("loadedProvider");
      });
}

void ProxiesActions::selectProxy(const QString& groupName, const QString& proxyName) {
  recordSelection(groupName, proxyName);
  changeProxyDebounced(groupName, proxyName);
}

void ProxiesActions::selectShownProxy(const QString& groupName, const QString& proxyName) {
  const std::optional<qint64> current = m_state.currentProfileId.peek();
  if (!current || m_state.groupsProfileId.peek() != current) return;
  selectProxy(groupName, proxyName);
}

void ProxiesActions::recordSelection(const QString& groupName, const QString& proxyName) {
  m_profiles.updateCurrentProfile(
      [&](Profile& profile) { profile.selectedMap[groupName] = proxyName; });
}

void ProxiesActions::changeProxyDebounced(const QString& groupName, const QString& proxyName) {
  // Remembered so that cancelPendingChanges() can rebuild the debounce keys.
  m_changedGroups << groupName;
  m_debouncer.call(changeKey(groupName), [=, this] {
    changeProxySelection(groupName, proxyName)
        .onError(this, [](const Error& error) { logFailure("changeProxy", error); })
        .onDone(this, [this] { updateGroupsDebounced(); });
  });
}

void ProxiesActions::cancelPendingChanges() {
  for (const QString& groupName : std::exchange(m_changedGroups, {}))
    m_debouncer.cancel(changeKey(groupName));
}

// The names are taken by value because the coroutine outlives the caller's arguments once it
// waits.
Future<void> ProxiesActions::changeProxySelection(QString groupName, QString proxyName) {
  // The next core gets the selections with its configuration.
  if (m_state.coreStatus.peek() != CoreStatus::connected) co_return {};
  const bool isGlobal = groupName == kGlobalGroup;
  QStringList groupNames(groupName);
  if (isGlobal) groupNames << proxyGroupNamesFor(m_state.groups.peek(), proxyName);
  bool failed = false;
  for (const QString& name : groupNames) {
    const QString answer = AWAIT(m_core.changeCoreProxy(name, proxyName));
    if (!isRealFailure(answer)) continue;
    printLog(qformat("changeProxy {}: {}", name, answer), LogLevel::warning);
    failed = true;
  }
  // Forced, because a set-up whose digest equals the applied one would otherwise be skipped.
  if (failed && isGlobal) AWAIT(m_setup.applyProfileNow({.force = true}));

  // Existing connections still run through the previous server. A change in GLOBAL ends them even
  // under the gentle policy.
  if (isGlobal || !m_state.appSetting.peek().gentlePolicy) {
    AWAIT(m_state.appSetting.peek().closeConnections ? m_core.closeCoreConnections()
                                                     : m_core.resetCoreConnections());
  }
  incrementCounter(m_state.checkIpNum);
  co_return {};
}

Future<void> ProxiesActions::testDelay(const QString& name, const std::optional<QString>& testUrl) {
  const SelectedProxyState real = m_state.realSelectedProxyState(name);
  if (real.proxyName.isEmpty()) return {};
  // The URL that comes with the resolved server wins over the caller's; the argument counts only
  // when that one is blank.
  const QString url = firstNonBlank(real.testUrl, m_state.realTestUrl(testUrl));
  const int test = m_state.startDelayTest(real.proxyName, url);
  return m_core.testProxyDelay(url, real.proxyName)
      .onResult(this, [=, this](const Result<Delay>& answer) {
        // The number from startDelayTest() tells this result from a later test's. An error or a
        // missing value is stored as kDelayFailed, so the test is ended either way.
        m_state.endDelayTest(test, {real.proxyName, url,
                                    answer ? answer->value.value_or(kDelayFailed) : kDelayFailed});
      });
}

Future<void> ProxiesActions::testDelaysInBatches(QStringList names,
                                                 std::optional<QString> testUrl) {
  // A server can be a member of several groups. 120 distinct names run as 50, 50 and 20, each
  // batch waiting for the one before.
  names.removeDuplicates();
  for (qsizetype first = 0; first < names.size(); first += kDelayBatchSize) {
    std::vector<Future<void>> tests;
    // Starting a test changes the state, so a batch's starts are announced together.
    batchChanges([&] {
      for (const QString& name : names.mid(first, kDelayBatchSize))
        tests.push_back(testDelay(name, testUrl));
    });
    AWAIT(whenAll(tests));
    if (m_state.coreStatus.peek() == CoreStatus::disconnected) break;
  }
  // Reached after an early break too, so the delays measured so far are still sorted in.
  incrementCounter(m_state.sortNum);
  co_return {};
}

Future<void> ProxiesActions::testAllProxyDelays() {
  QStringList names;
  for (const Group& group : m_state.groups.peek()) {
    for (const Proxy& member : group.all) names << member.name;
  }
  return testDelaysInBatches(names);
}

}  // namespace kestrune::app
