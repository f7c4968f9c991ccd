/*
 * Makes the display texts of a connection and decides whether keywords and a query find it, from
 * the arguments alone, with the current time passed in as well.
 */
#include "app/pages/data/model/connection_texts.h"

#include <algorithm>

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"

namespace kestrune::app {

QString connectionAddressText(const TrackerInfo& connection) {
  const Metadata& metadata = connection.metadata;
  QStringList names{metadata.host, metadata.destinationIP};
  names.removeAll(QString());
  return qformat("{}://{}:{}", metadata.network, names.join('/'), metadata.destinationPort);
}

// A uid of 0 is left out, giving "curl" rather than "curl(0)".
QString processLabel(const TrackerInfo& connection) {
  const Metadata& metadata = connection.metadata;
  return (metadata.uid == 0 ? metadata.process : qformat("{}({})", metadata.process, metadata.uid))
      .trimmed();
}

// Takes the largest unit that fits and rounds down: 59 seconds are just now, 119 minutes 1 hour,
// 45 days 1 month, 364 days 12 months. A moment after now gives negative counts, which fall
// through to just now.
QString relativeTimeText(const QDateTime& moment, const QDateTime& now) {
  const qint64 minutes = moment.secsTo(now) / 60;
  const qint64 days = minutes / (24 * 60);
  if (days >= 365) return AppStrings::yearsAgo(days / 365);
  if (days >= 30) return AppStrings::monthsAgo(days / 30);
  if (days > 0) return AppStrings::daysAgo(days);
  if (minutes >= 60) return AppStrings::hoursAgo(minutes / 60);
  return minutes > 0 ? AppStrings::minutesAgo(minutes) : AppStrings::justNow();
}

bool matchesConnectionFilter(const TrackerInfo& connection, const QStringList& keywords,
                             const QString& query) {
  const Metadata& metadata = connection.metadata;
  // Keywords must equal a name exactly, case included, while the query needs only to occur in one,
  // in either case. No keywords and a blank query let everything through.
  const auto isTagged = [&](const QString& keyword) {
    return keyword == metadata.process || connection.chains.contains(keyword);
  };
  const QString trimmed = query.trimmed();
  const auto holds = [&](const QString& text) {
    return text.contains(trimmed, Qt::CaseInsensitive);
  };
  return std::ranges::all_of(keywords, isTagged) &&
         (trimmed.isEmpty() || holds(metadata.network) || holds(metadata.host) ||
          metadata.destinationIP.contains(query, Qt::CaseInsensitive) || holds(metadata.process) ||
          holds(connection.chains.join(QString())));
}

}  // namespace kestrune::app
