#include "app/models/date_text.h"

namespace kestrune::app {

QString formatDateTimeText(const QDateTime& time) { return time.toString(u"yyyy-MM-dd HH:mm:ss"); }

QString nowDateTimeText() { return formatDateTimeText(QDateTime::currentDateTime()); }

QString fileNameStamp(const QDateTime& time) { return time.toString(u"yyyy-MM-dd-HHmmss"); }

std::optional<QDateTime> parseOptionalDate(const QString& text) {
  const QDateTime time = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
  if (!time.isValid()) return std::nullopt;
  return time.timeSpec() == Qt::LocalTime ? time : time.toUTC();
}

}  // namespace kestrune::app
