// How a live connection is named, and found by a search.
#pragma once

#include "app/models/core_records.h"

namespace kestrune::app {

// Such as "tcp://example.com/192.0.2.1:443".
QString connectionAddressText(const TrackerInfo& connection);
// Such as "curl(1000)".
QString processLabel(const TrackerInfo& connection);
QString relativeTimeText(const QDateTime& moment, const QDateTime& now);

// Every keyword is one of its chain or its process, and the query occurs in one of its names.
bool matchesConnectionFilter(const TrackerInfo& connection, const QStringList& keywords,
                             const QString& query);

}  // namespace kestrune::app
