// The lines of the log files and the counters of the statistics.
#pragma once

#include "app/models/core_records.h"

namespace kestrune::app {

// A line of the proxy log.
struct RequestLogEntry {
  QString host;
  QString port;
  QString rule;
  QString protocol;
  QString time;
  QString policy;

  bool operator==(const RequestLogEntry&) const = default;
  static void Describe(FieldTable<RequestLogEntry>& field);
};

// A line of the VPN log.
struct CoreLogEntry {
  QString time;
  QString level;
  QString payload;

  bool operator==(const CoreLogEntry&) const = default;
  static void Describe(FieldTable<CoreLogEntry>& field);
};

struct TrafficStatistics {
  qint64 wifiBytes = 0;
  qint64 cellularBytes = 0;
  qint64 proxyUp = 0;
  qint64 proxyDown = 0;
  qint64 directUp = 0;
  qint64 directDown = 0;
  qint64 directCount = 0;
  qint64 proxyCount = 0;
  qint64 rejectCount = 0;

  bool operator==(const TrafficStatistics&) const = default;
  static void Describe(FieldTable<TrafficStatistics>& field);
};

enum class PolicyClass { direct, proxy, reject };

// In upper case: the server that carries the connection, "DIRECT" or a "REJECT" variant.
QString connectionPolicy(const TrackerInfo& connection);
PolicyClass classifyPolicy(const QString& policy);

RequestLogEntry requestLogEntryFromTracker(const TrackerInfo& connection);

}  // namespace kestrune::app
