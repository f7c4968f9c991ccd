// Turns what the core reports about traffic into the state's samples, totals, requests and log
// lines, the statistics and the log files. It follows the switch by itself. UI thread only.
#pragma once

#include <QElapsedTimer>

#include "app/core_link/core_api.h"
#include "app/database/log_store.h"
#include "app/database/statistics_store.h"
#include "app/models/app_state.h"

namespace kestrune::app {

class TrafficMonitor : public QObject {
 public:
  TrafficMonitor(AppState& state, CoreApi& core, StatisticsStore& statistics, LogStore& vpnLog,
                 LogStore& proxyLog);

 private:
  Future<void> updateTraffic();
  void addTrafficSample(Traffic totals);
  void updateConnectionCounts();
  void recordConnections(const QList<TrackerInfo>& batch);
  void handleCoreLogEvent(const Log& line);

  AppState& m_state;
  CoreApi& m_core;
  StatisticsStore& m_statistics;
  LogStore& m_vpnLog;
  LogStore& m_proxyLog;
  std::optional<Traffic> m_previousTotals;
  QElapsedTimer m_sincePreviousTotals;
  bool m_readingTotals = false;
  qsizetype m_newSinceCount = 0;
};

}  // namespace kestrune::app
