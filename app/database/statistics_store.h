// The running totals of bytes and connections, kept in "session.json" from one run to the next.
// UI thread only; changes are saved shortly after, and at the latest when the store is destroyed.
#pragma once

#include <QHash>
#include <QTimer>

#include "app/models/log_entries.h"
#include "app/state/observable.h"
#include "app/state/worker.h"

namespace kestrune::app {

class StatisticsStore {
 public:
  explicit StatisticsStore(const QString& folder);
  ~StatisticsStore();

  // Until this is called nothing is saved.
  void loadSessionFile();
  Future<void> saveSessionFile();

  const QString& folder() const { return m_folder; }
  const Readable<TrafficStatistics>& statistics() const { return m_statistics; }
  Binding<bool> archiveEnabled();

  // Adds what the core's totals grew by since the last call.
  void accumulateTrafficStatistics(bool cellularOnly, Traffic proxied, Traffic all);

  // Counts each connection once, however often it is reported.
  void countConnections(const QList<TrackerInfo>& connections);
  // Forgets the ids that can't be reported again: not `open`, and not among the latest.
  void forgetEndedConnections(const QList<TrackerInfo>& open);

  // Starts the counters again from zero.
  void reset();

 private:
  QString m_folder;
  bool m_loaded = false;
  Observable<TrafficStatistics> m_statistics;
  Observable<bool> m_archiveEnabled;
  Traffic m_lastAll;
  Traffic m_lastProxied;
  QHash<QString, qint64> m_seen;  // with the count at which each came
  qint64 m_seenCount = 0;
  QTimer m_saveTimer;
  SerialWorker m_writer;
};

}  // namespace kestrune::app
