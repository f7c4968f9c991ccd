/*
 * Appends log entries to JSON array files, one for each session, and lists, reads, prunes and
 * deletes those files. Entries gather in m_pending until the timer or another method calls
 * flush(), which hands the batch to m_worker. The worker runs its tasks in order, so a read or
 * deletion queued after a flush finds that batch on disk. Tasks work on copies of paths and
 * entries, not on members. Whenever m_pending holds entries, m_currentFile must be set, since
 * flush() takes the path from it.
 */
#include "app/database/log_store.h"

#include <QDir>
#include <QFile>

#include "app/models/app_log.h"
#include "base/json.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

constexpr std::chrono::milliseconds kBatchTime{500};

// Whether the quote at `place` closes a text, where one inside a text is escaped. The backslashes
// before it must all be in `text`.
bool closesText(std::string_view text, size_t place) {
  // An even run of backslashes leaves the quote closing, an odd one escapes it. In `a\"` the quote
  // is at 2 and `a` at 0, so 2 - 1 - 0 = 1 is odd and the quote does not close.
  const size_t before =
      place == 0 ? std::string_view::npos : text.find_last_not_of('\\', place - 1);
  return before != std::string_view::npos && (place - 1 - before) % 2 == 0;
}

// Every value of an entry is a text, so an entry ends in a closing quote and a brace.
size_t lastEntryEnd(std::string_view text, size_t from) {
  for (size_t end = text.rfind("\"}", from); end != std::string_view::npos && end > 0;
       end = text.rfind("\"}", end - 1)) {
    if (closesText(text, end)) return end;
  }
  return std::string_view::npos;
}

// The entries of a file's text; none if it is not an array. A text that a power cut broke off in
// the middle of a batch gives the entries before the break.
ValueList parseEntries(std::string text) {
  constexpr int kMostAttempts = 4;
  size_t end = text.size();
  // A text that starts with a brace, as in `"k":"}x"`, also looks like an entry's end. Cutting
  // there gives invalid JSON, so the next turn looks further back; the limit bounds how often a
  // large file is parsed.
  for (int attempt = 0; attempt < kMostAttempts; ++attempt) {
    if (Result<Value> entries = ParseJson(text)) return std::move(entries->MutableList());
    if (end == 0 || (end = lastEntryEnd(text, end - 1)) == std::string::npos) break;
    text.replace(end + 2, std::string::npos, "]");
  }
  return {};
}

// Fails only if the file cannot be read. Broken content is a success with fewer entries or none, a
// difference that applyLogRetention() relies on.
Result<ValueList> readEntries(const QString& path) {
  return parseEntries(TRY(platform::ReadFile(toPath(path))));
}

// Overwrites the closing bracket, so the cost does not grow with the file.
Status appendEntries(const QString& path, const ValueList& entries) {
  std::string text = ToJson(entries);
  QFile file(path);
  if (file.size() <= 2) return platform::WriteFile(toPath(path), text);
  if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
    return Fail("{}: {}", path, file.errorString());

  const qint64 bracket = file.size() - 1;
  // Without the bracket the file is rewritten whole from the entries that can be recovered; if
  // reading fails, it is left as it is. With it, peek() has not moved the position, so the write
  // below starts on the bracket.
  if (!file.seek(bracket) || file.peek(1) != "]") {
    file.close();
    ValueList all = TRY(readEntries(path));
    all.insert(all.end(), entries.begin(), entries.end());
    return platform::WriteFile(toPath(path), ToJson(all));
  }
  // The batch's opening bracket becomes a comma and replaces the old closing one: `[A]` and `[B]`
  // make `[A,B]`. An empty batch would leave `,]`, so flush() never sends one.
  text.front() = ',';
  if (file.write(text.data(), std::ssize(text)) == std::ssize(text)) return {};
  const QString reason = file.errorString();
  // Cuts off the half-written batch and closes the array again.
  if (file.resize(bracket) && file.seek(bracket)) file.write("]");
  return Fail("{}: {}", path, reason);
}

QFileInfoList logFiles(const QString& folder) {
  return QDir(folder).entryInfoList({"*.db"}, QDir::Files | QDir::Hidden | QDir::CaseSensitive,
                                    QDir::Time);
}

Status deleteFile(const QString& path) {
  QFile file(path);
  return !file.exists() || file.remove() ? Status() : Fail("{}: {}", path, file.errorString());
}

}  // namespace

LogStore::LogStore(const QString& folder, const QString& prefix)
    : m_folder(folder), m_prefix(prefix) {
  m_flushTimer.setSingleShot(true);
  m_flushTimer.callOnTimeout(this, &LogStore::flush);
}

LogStore::~LogStore() { flush(); }

void LogStore::startSession(const QDateTime& at) {
  // Pending entries belong to the old file, so they are handed over before the name changes.
  flush();
  m_currentFile.set(m_prefix + fileNameStamp(at) + ".db");
}

void LogStore::appendEncoded(Value entry) {
  // Must come before push_back(): startSession() flushes, and with an entry pending but no file
  // set, flush() would dereference an empty optional.
  if (!m_currentFile.peek())
    startSession(parseOptionalDate(textOf(entry["time"])).value_or(QDateTime::currentDateTime()));
  m_pending.push_back(std::move(entry));
  // A running timer is not restarted, so a steady stream of entries cannot put off the write.
  if (!m_flushTimer.isActive()) m_flushTimer.start(kBatchTime);
}

Future<void> LogStore::flush() {
  m_flushTimer.stop();
  if (m_pending.empty()) return {};
  return m_worker.run(
      [path = pathOf(*m_currentFile.peek()), entries = std::exchange(m_pending, {})] {
        const Status status = appendEntries(path, entries);
        if (!status) logFailure("write log", status.error());
        return status;
      });
}

Future<QList<LogFileEntry>> LogStore::fileEntries() {
  flush();
  return m_worker.run([folder = m_folder]() -> Result<QList<LogFileEntry>> {
    TRY(platform::MakeFolders(toPath(folder)));
    QList<LogFileEntry> files;
    for (const QFileInfo& file : logFiles(folder)) {
      const Result<ValueList> entries = readEntries(file.filePath());
      // One too large to read is listed all the same, so that it can be deleted.
      if (entries ? entries->empty() : !entries.error().Is(platform::kErrFileTooLarge)) continue;
      files << LogFileEntry{file.fileName(), file.filePath(), file.size(), file.lastModified()};
    }
    return files;
  });
}

template <typename Entry>
Future<QList<Entry>> LogStore::read(const QString& name) {
  flush();
  return m_worker.run([path = pathOf(name)] {
    ValueList entries = readEntries(path).value_or(ValueList());
    std::erase_if(entries, [](const Value& entry) { return !entry.IsMap(); });
    return DecodeAs<QList<Entry>>(std::move(entries)).value_or(QList<Entry>());
  });
}

Future<QList<CoreLogEntry>> LogStore::readCoreLog(const QString& name) {
  return read<CoreLogEntry>(name);
}

Future<QList<RequestLogEntry>> LogStore::readRequestLog(const QString& name) {
  return read<RequestLogEntry>(name);
}

Future<QByteArray> LogStore::readFileBytes(const QString& name) {
  flush();
  return m_worker.run([path = pathOf(name)]() -> Result<QByteArray> {
    return toQByteArray(TRY(platform::ReadFile(toPath(path))));
  });
}

Future<void> LogStore::deleteLogFile(const QString& name) {
  flush();
  if (m_currentFile.peek() == name) m_currentFile.set(std::nullopt);
  return m_worker.run([path = pathOf(name)] { return deleteFile(path); });
}

Future<void> LogStore::deleteAllLogFiles() {
  m_pending.clear();
  m_currentFile.set(std::nullopt);
  return m_worker.run([folder = m_folder]() -> Status {
    for (const QFileInfo& file : logFiles(folder)) TRY(deleteFile(file.filePath()));
    return {};
  });
}

Future<void> LogStore::applyLogRetention(LogAutoDelete setting) {
  // Indexed by the setting's numeric value, so the order must match the enum's. Zero keeps files
  // of any age.
  constexpr int kDaysKept[] = {0, 1, 3, 7, 30};
  const auto prune = [folder = m_folder,
                      days = kDaysKept[static_cast<int>(setting)]]() -> Result<QStringList> {
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addDays(-days);
    QStringList deleted;
    for (const QFileInfo& file : logFiles(folder)) {
      // Files past the cutoff are deleted unread. With one day, a file with entries stays at 23
      // hours and goes at 25.
      if (days == 0 || file.lastModified() >= cutoff) {
        const Result<ValueList> entries = readEntries(file.filePath());
        if (!entries || !entries->empty()) continue;
      }
      TRY(deleteFile(file.filePath()));
      deleted << file.fileName();
    }
    return deleted;
  };
  flush();
  return m_worker.run(prune).then(this, [this](const QStringList& deleted) {
    if (!m_currentFile.peek() || !deleted.contains(*m_currentFile.peek())) return;
    // Entries may have arrived while the worker was pruning. They are written, which creates the
    // file anew, before the session ends.
    flush();
    m_currentFile.set(std::nullopt);
  });
}

QString LogStore::pathOf(const QString& name) const {
  // Drops directories from the name, so `../x.db` becomes `x.db` in the folder.
  return m_folder + '/' + QFileInfo(name).fileName();
}

}  // namespace kestrune::app
