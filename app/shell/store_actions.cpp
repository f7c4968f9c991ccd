/*
 * Removes stored data in two ways: pruning deletes files whose names match no stored id, and
 * clearing takes away the preferences, the database and the profiles. Folders are listed and files
 * deleted on workers, while the ids to compare with come from the state and the database.
 */
#include "app/shell/store_actions.h"

#include <QDir>

#include "app/config_compile/store_file.h"
#include "app/models/app_log.h"
#include "app/shell/app.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

QString profilesDirPath(const AppPaths& paths) { return paths.inSupport("profiles"); }
// Lies inside the profiles folder, so removing that one recursively takes the providers along.
QString providersDirPath(const AppPaths& paths) { return profilesDirPath(paths) + "/providers"; }

QSet<qint64> idsOf(const auto& records) {
  QSet<qint64> ids;
  for (const auto& record : records) ids.insert(record.id);
  return ids;
}

// Does not descend, so what lies in the numbered folders under the providers is never listed for
// pruning.
QFileInfoList filesIn(const QStringList& folders) {
  QFileInfoList files;
  for (const QString& folder : folders)
    files << QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
  return files;
}

// Only the last suffix is cut off: 12.yaml belongs to id 12, while 12.old.yaml and notes.yaml give
// no number and count as stale.
bool isOwned(const QFileInfo& file, const QSet<qint64>& ids) {
  bool isNumber = false;
  const qint64 id = file.completeBaseName().toLongLong(&isNumber);
  return isNumber && ids.contains(id);
}

Status deleteFiles(const QStringList& paths) {
  for (const QString& path : paths) TRY(deleteIfExists(path));
  return {};
}

QSet<qint64> providerFolderIds(const AppPaths& paths) {
  QSet<qint64> ids;
  for (const QString& name : QDir(providersDirPath(paths)).entryList(QDir::Dirs)) {
    // A name that is no number converts to 0, so this test also drops the entries "." and "..".
    if (const qint64 id = name.toLongLong(); id >= 1) ids.insert(id);
  }
  return ids;
}

Status deleteDatabaseAndProfiles(const AppPaths& paths) {
  const QString database = paths.databaseFilePath();
  // SQLite keeps its write-ahead log and shared memory in these two files beside the database.
  TRY(deleteFiles({database, database + "-wal", database + "-shm"}));
  if (!QDir(profilesDirPath(paths)).removeRecursively())
    return Fail("could not remove {}", profilesDirPath(paths));
  return {};
}

}  // namespace

Future<void> pruneStaleFiles(App& app) {
  const QStringList profileFolders{profilesDirPath(app.paths), providersDirPath(app.paths)};
  const QStringList scriptFolders{app.paths.inSupport("scripts")};
  const QFileInfoList profileFiles =
      AWAIT(runInWorker([profileFolders] { return filesIn(profileFolders); }));
  const QFileInfoList scriptFiles =
      AWAIT(runInWorker([scriptFolders] { return filesIn(scriptFolders); }));

  // The ids are taken after the listing, so that what was imported meanwhile keeps its file.
  const QList<Script> scripts = AWAIT(app.database.selectScripts());
  QStringList stale;
  const auto addStale = [&stale](const QFileInfoList& files, const QSet<qint64>& ids) {
    for (const QFileInfo& file : files) {
      if (!isOwned(file, ids)) stale << file.filePath();
    }
  };
  addStale(profileFiles, idsOf(app.state.profiles.peek()));
  addStale(scriptFiles, idsOf(scripts));
  AWAIT(runInWorker([stale] { return deleteFiles(stale); }));
  co_return {};
}

Future<void> clearAllData(App& app) {
  const AppPaths paths = app.paths;
  QSet<qint64> ids = AWAIT(runInWorker([paths] { return providerFolderIds(paths); }));
  // The folders may include those of profiles no longer listed, and the set asks the core once for
  // an id found in both places.
  ids.unite(idsOf(app.state.profiles.peek()));

  // The data goes whether or not the core is there to tidy up after it.
  std::vector<Future<QString>> answers;
  // All requests go out before the first answer is awaited, so they need not wait for one another.
  for (const qint64 id : ids) answers.push_back(app.core.clearProfileEffect(id));
  for (const Future<QString>& pending : answers) {
    const Result<QString> answer = AWAIT_RESULT(pending);
    if (!answer)
      logFailure("clearEffect", answer.error());
    else if (!answer->isEmpty())
      printLog(*answer, LogLevel::warning);
  }

  AWAIT(app.preferences.erase());
  printLog("clear preferences");
  // Closed before its files are deleted, as Windows refuses to delete a file that is held open
  // without sharing for it.
  AWAIT(app.database.close());
  AWAIT(runInWorker([paths] { return deleteDatabaseAndProfiles(paths); }));
  // Reached only if every step awaited with AWAIT succeeded; a core that fails to answer is merely
  // logged.
  emit app.dataCleared();
  co_return {};
}

}  // namespace kestrune::app
