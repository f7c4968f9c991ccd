/*
 * Feeds the state, the statistics and the log files from two sources: events that the core sends,
 * and totals that are read from it whenever the state's run time changes while the switch is on. A
 * reading of totals becomes a rate by comparison with the one before it, so the switch clears the
 * remembered totals whenever it changes. Connections are counted as they are announced, and now
 * and then checked against the core's own list of open ones.
 */
#include "app/core_link/traffic_monitor.h"

#include "app/models/app_log.h"
#include "app/models/network_policy.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

// After so many new connections the core is asked which are still open, to forget the others.
constexpr qsizetype kConnectionsBetweenCounts = 4000;

// Per second, from two running totals: 2000 and then 5000 after 1500 ms give 3000 * 1000 / 1500 =
// 2000. A total that has fallen was started afresh and gives 0 instead of a negative rate, and an
// interval below 1 ms would divide by zero.
qint64 trafficRate(qint64 current, qint64 previous, qint64 milliseconds) {
  return current < previous || milliseconds < 1 ? 0 : (current - previous) * 1000 / milliseconds;
}

}  // namespace

TrafficMonitor::TrafficMonitor(AppState& state, CoreApi& core, StatisticsStore& statistics,
                               LogStore& vpnLog, LogStore& proxyLog)
    : m_state(state),
      m_core(core),
      m_statistics(statistics),
      m_vpnLog(vpnLog),
      m_proxyLog(proxyLog) {
  connect(&core.events(), &CoreEventBus::requested, this, &TrafficMonitor::recordConnections);
  connect(&core.events(), &CoreEventBus::logged, this, &TrafficMonitor::handleCoreLogEvent);
  state.runTime.listen(this, [this] { updateTraffic(); });
  state.isStart.listen(this, [this](bool on) {
    // On either change, so that the first reading of the next run isn't averaged over the time
    // that the switch was off.
    m_previousTotals.reset();
    if (on) updateConnectionCounts();
  });
}

Future<void> TrafficMonitor::updateTraffic() {
  // One reading at a time: totals that overtook each other would look like a reset.
  if (m_readingTotals || !m_state.isStart.peek() ||
      m_state.coreStatus.peek() != CoreStatus::connected)
    co_return {};
  m_readingTotals = true;
  // Both calls are made before either is awaited, which keeps the two totals close together in
  // time.
  const Future<Traffic> readingProxied = m_core.getCoreTotalTraffic(true);
  const Result<Traffic> all = AWAIT_RESULT(m_core.getCoreTotalTraffic(false));
  const Result<Traffic> proxied = AWAIT_RESULT(readingProxied);
  // Cleared ahead of the error check: a failed reading that left it set would end all later ones.
  m_readingTotals = false;
  if (!all || !proxied) {
    const Error& error = all ? proxied.error() : all.error();
    printLog(qformat("updateTraffic error: {}", error), logLevelForError(error));
    co_return {};
  }
  // The switch may have gone off during the wait. A late reading would then fill the previous
  // totals again after the listener had cleared them.
  if (!m_state.isStart.peek()) co_return {};

  addTrafficSample(*all);
  m_state.totalTraffic.set(m_state.appSetting.peek().onlyStatisticsProxy ? *proxied : *all);
  m_statistics.accumulateTrafficStatistics(isCellularOnly(m_state.currentConnectivities.peek()),
                                           *proxied, *all);
  co_return {};
}

void TrafficMonitor::addTrafficSample(Traffic totals) {
  Traffic rate;
  // The new totals are stored even when there are none to compare with; the sample is then a
  // default Traffic. The timer is read only when there are earlier totals, hence only once it has
  // been started.
  if (const std::optional<Traffic> previous = std::exchange(m_previousTotals, totals)) {
    const qint64 elapsed = m_sincePreviousTotals.elapsed();
    rate = {trafficRate(totals.up, previous->up, elapsed),
            trafficRate(totals.down, previous->down, elapsed)};
  }
  m_sincePreviousTotals.start();
  m_state.traffics.mutate([&](FixedList<Traffic>& samples) { samples.add({rate}); });
}

void TrafficMonitor::updateConnectionCounts() {
  // Reset even when the core isn't connected, so the next attempt comes a full interval later.
  // What is announced while the list is on its way counts towards that interval.
  m_newSinceCount = 0;
  if (m_state.coreStatus.peek() != CoreStatus::connected) return;
  // A list that never came would have the connections counted so far forgotten, and counted again
  // once a list comes.
  m_core.getCoreConnections(CoreApi::IfUnanswered::fail)
      .then(this, [this](const SharedConnections& open) {
        m_statistics.countConnections(*open);
        m_statistics.forgetEndedConnections(*open);
      });
}

void TrafficMonitor::recordConnections(const QList<TrackerInfo>& batch) {
  m_statistics.countConnections(batch);
  m_newSinceCount += batch.size();
  if (m_newSinceCount >= kConnectionsBetweenCounts) updateConnectionCounts();

  // The statistics above are kept whatever this setting says; it governs the request list and its
  // log file.
  if (!m_state.appSetting.peek().proxyLogEnabled) return;
  m_state.requests.mutate([&](FixedList<TrackerInfo>& requests) { requests.add(batch); });
  for (const TrackerInfo& connection : batch)
    m_proxyLog.append(requestLogEntryFromTracker(connection));
}

void TrafficMonitor::handleCoreLogEvent(const Log& line) {
  m_state.logs.mutate([&](FixedList<Log>& logs) { logs.add({line}); });
  if (m_state.appSetting.peek().openLogs)
    m_vpnLog.append(CoreLogEntry{line.dateTime, enumName(line.logLevel), line.payload});
}

}  // namespace kestrune::app
