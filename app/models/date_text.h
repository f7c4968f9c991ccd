// Points in time as the app stores and logs them.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrune::app {

// "2025-03-07 14:25:30", in the zone that `time` is held in.
QString formatDateTimeText(const QDateTime& time);
QString nowDateTimeText();

// "2025-03-07-142530", for the names of files.
QString fileNameStamp(const QDateTime& time);

// ISO 8601, with "T" or a blank before the time. A text with a zone gives UTC.
std::optional<QDateTime> parseOptionalDate(const QString& text);

}  // namespace kestrune::app
