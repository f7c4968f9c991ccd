/*
 * Stores a snapshot of the traffic counters with its times as one flat JSON object, and reads such
 * snapshots back. The heading and the counters are encoded separately and merged on writing, then
 * decoded separately from the same object on reading. Listing and clearing share one file search,
 * so both see the same set. The formatting functions below supply the texts for times and amounts.
 */
#include "app/pages/data/model/statistics_archive.h"

#include <QDir>
#include <cmath>

#include "app/config_compile/store_file.h"
#include "app/models/date_text.h"
#include "app/state/qt_text.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

constexpr char kNoTime[] = "--";

struct ArchiveHeading {
  QString savedAt;
  QString startTime = kNoTime;
  QString connectionTime = kNoTime;

  static void Describe(FieldTable<ArchiveHeading>& field) {
    field("savedAt", &ArchiveHeading::savedAt);
    field("startTime", &ArchiveHeading::startTime);
    field("connectionTime", &ArchiveHeading::connectionTime);
  }
};

// QDir::Time sorts by modification time, newest first, and not by the stamp in the name.
QFileInfoList archiveFiles(const QString& folder) {
  return QDir(folder).entryInfoList({"stat-*"}, QDir::Files | QDir::CaseSensitive, QDir::Time);
}

Result<ArchiveRecord> readArchiveFile(const QFileInfo& file) {
  const QString text = TRY(readTextFile(file.filePath()));
  const Value content = TRY(ParseJson(text.toStdString()));
  if (!content.IsMap()) return Fail("not an object");
  const ArchiveHeading heading = TRY(DecodeAs<ArchiveHeading>(content));
  const TrafficStatistics statistics = TRY(DecodeAs<TrafficStatistics>(content));
  // Without a readable savedAt, the file's modification time stands in for it.
  return ArchiveRecord{parseOptionalDate(heading.savedAt).value_or(file.lastModified()), statistics,
                       heading.startTime, heading.connectionTime};
}

}  // namespace

Status archiveStatistics(const QString& folder, const ArchiveRecord& record) {
  Value content = Encode(ArchiveHeading{record.savedAt.toString(Qt::ISODateWithMs),
                                        record.startTime, record.connectionTime});
  const Value counters = Encode(record.statistics);
  // Counters are set over the heading, so a counter must not share a key with one of its three
  // fields.
  for (const auto& [key, count] : counters.AsMap()) content.Set(key, count);
  return writeTextFile(qformat("{}/stat-{}.json", folder, fileNameStamp(record.savedAt)),
                       toQString(ToJson(content)));
}

QList<ArchiveRecord> listArchives(const QString& folder) {
  QList<ArchiveRecord> records;
  for (const QFileInfo& file : archiveFiles(folder)) {
    if (const Result<ArchiveRecord> record = readArchiveFile(file)) records << *record;
  }
  return records;
}

Status clearArchives(const QString& folder) {
  // Also removes files that listArchives skips as unreadable. The first failure ends the loop, and
  // what was deleted before it stays deleted.
  for (const QFileInfo& file : archiveFiles(folder)) TRY(deleteIfExists(file.filePath()));
  return {};
}

QString formatElapsedTime(std::optional<qint64> runTime) {
  if (!runTime) return kNoTime;
  // 3,725,000 ms is 3725 s and gives "01:02:05". Negative times become zero, and the upper bound
  // holds the text at "999:59:59".
  const qint64 seconds = std::clamp<qint64>(*runTime / 1000, 0, 1000 * 3600 - 1);
  return qformat("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

QString formatStartTime(std::optional<qint64> runTime) {
  return runTime ? formatDateTimeText(QDateTime::currentDateTime().addMSecs(-*runTime)) : kNoTime;
}

// Counting starts at K, so 1,572,864 bytes become 1536, then 1.5 with unit 1, which is "1.50M".
// The loop ends at unit 3, so larger amounts stay in T with more digits.
QString formatBytesShort(qint64 bytes) {
  double amount = static_cast<double>(std::max<qint64>(bytes, 0)) / 1024;
  int unit = 0;
  for (; amount >= 1024 && unit < 3; ++unit) amount /= 1024;
  // Chosen before rounding, so 9.999 is shown as "10.00".
  const int decimals = amount >= 10 ? 1 : 2;
  const double scale = std::pow(10, decimals);
  return QString::number(std::round(amount * scale) / scale, 'f', decimals) + "KMGT"[unit];
}

}  // namespace kestrune::app
