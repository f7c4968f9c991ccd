// The entries of the three kinds of log file, in the one form in which they are shown and searched.
#pragma once

#include "app/models/log_entries.h"

namespace kestrune::app {

struct DnsLogEntry {
  QString domain;
  QString type;
  QString answer;
  QString time;

  static void Describe(FieldTable<DnsLogEntry>& field);
};

// Blocks. A file that is missing or not understood reads as empty.
QList<DnsLogEntry> readDnsLogFile(const QString& path);

enum class ProxyLogFilter { all, proxy, direct, reject };

struct LogRow {
  QString title;
  QString subtitle;
  QString protocol;
  QString time;
  QString policy;

  bool matchesSearch(const QString& query) const;
  bool matchesFilter(ProxyLogFilter filter) const;
  bool operator==(const LogRow&) const = default;
};

LogRow logRowOf(const DnsLogEntry& entry);
LogRow logRowOf(const RequestLogEntry& entry);
LogRow logRowOf(const CoreLogEntry& entry);

template <typename Entry>
QList<LogRow> newestFirst(const QList<Entry>& entries) {
  QList<LogRow> rows;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) rows << logRowOf(*entry);
  return rows;
}

}  // namespace kestrune::app
