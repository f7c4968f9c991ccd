// Copies of the statistics from before each reset: a "stat-" file for each, beside the running
// totals. The file operations block.
#pragma once

#include <QDateTime>

#include "app/models/log_entries.h"
#include "base/result.h"

namespace kestrune::app {

struct ArchiveRecord {
  QDateTime savedAt;
  TrafficStatistics statistics;
  QString startTime;
  QString connectionTime;

  bool operator==(const ArchiveRecord&) const = default;
};

Status archiveStatistics(const QString& folder, const ArchiveRecord& record);
// The newest file first, without those that are not understood.
QList<ArchiveRecord> listArchives(const QString& folder);
Status clearArchives(const QString& folder);

// Of a run time in milliseconds; "--" without one.
QString formatElapsedTime(std::optional<qint64> runTime);
QString formatStartTime(std::optional<qint64> runTime);
// Such as "0.50K" and "12.3M".
QString formatBytesShort(qint64 bytes);

}  // namespace kestrune::app
