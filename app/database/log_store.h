// A folder of log files, one for each session. A file is a JSON array of entries; despite the
// ending ".db" it is no database. Calls come from the UI thread and the files are handled in order
// on a worker, so a read sees every entry appended before it.
#pragma once

#include <QObject>
#include <QTimer>

#include "app/models/log_entries.h"
#include "app/state/observable.h"
#include "app/state/worker.h"

namespace kestrune::app {

struct LogFileEntry {
  QString name;
  QString path;
  qint64 size = 0;
  QDateTime modified;

  bool operator==(const LogFileEntry&) const = default;
};

class LogStore : public QObject {
 public:
  // Files are named like "<prefix>2025-03-07-142530.db".
  LogStore(const QString& folder, const QString& prefix);
  ~LogStore() override;

  // The file that entries go to; it exists once the first is written.
  const Readable<std::optional<QString>>& currentFile() const { return m_currentFile; }
  void startSession(const QDateTime& at = QDateTime::currentDateTime());

  // Entries are written in batches. Without a session, one starts at the first entry's time.
  void append(const CoreLogEntry& entry) { appendEncoded(Encode(entry)); }
  void append(const RequestLogEntry& entry) { appendEncoded(Encode(entry)); }
  Future<void> flush();

  // The files that hold entries, newest first.
  Future<QList<LogFileEntry>> fileEntries();

  // A file that is missing or not understood reads as empty.
  Future<QList<CoreLogEntry>> readCoreLog(const QString& name);
  Future<QList<RequestLogEntry>> readRequestLog(const QString& name);
  // The file as it stands once the entries taken so far are in it, whole.
  Future<QByteArray> readFileBytes(const QString& name);

  // Deleting the current file ends the session.
  Future<void> deleteLogFile(const QString& name);
  Future<void> deleteAllLogFiles();
  // Deletes the files that were read and hold no entries, and those older than the setting allows.
  Future<void> applyLogRetention(LogAutoDelete setting);

 private:
  void appendEncoded(Value entry);
  template <typename Entry>
  Future<QList<Entry>> read(const QString& name);
  QString pathOf(const QString& name) const;

  QString m_folder;
  QString m_prefix;
  Observable<std::optional<QString>> m_currentFile;
  ValueList m_pending;
  QTimer m_flushTimer;
  SerialWorker m_worker;
};

}  // namespace kestrune::app
