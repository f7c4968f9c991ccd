// Everything that adds, updates and deletes profiles and their servers. A profile's file changes
// only once the core has accepted the new content, and the outcome of a download is merged into the
// profile as it is by then. UI thread only.
#pragma once

#include <QHash>

#include "app/database/profile_list.h"
#include "app/models/app_paths.h"
#include "app/models/notices.h"
#include "app/profiles/profile_services.h"
#include "app/state/async_lock.h"
#include "app/state/worker.h"

namespace kestrune::app {

// What an import may set. A value at its default leaves a stored subscription's own in place.
struct ImportOptions {
  QString label;
  QString userAgent;
  QString includeKeyword;
  int maximum = 0;
  TriState udpRelay = TriState::defaultValue;
  TriState allowInsecure = TriState::defaultValue;
  TriState tcpFastOpen = TriState::defaultValue;
};

// The local profile that an import of this label goes into, when there is one.
std::optional<Profile> localProfileNamed(const QList<Profile>& profiles, const QString& label);

// A profile with a fresh id; a local one when `url` is empty.
Result<Profile> newSubscriptionProfile(const QString& url, const ImportOptions& options = {});

class ProfilesActions : public QObject {
  Q_OBJECT

 public:
  ProfilesActions(AppState& state, ProfileList& list, const AppPaths& paths, Notices& notices,
                  ProfileServices& services);

  // Imports that the user watches: they send the signals below, so their failure has been shown.
  Future<void> importSubscriptionUrl(QString url, ImportOptions options = {});
  // Into the local profile with this label, or a new one.
  Future<void> importLocalProfile(QString label, QByteArray content);
  // Adds the servers of `content` to the local profile with this label, or makes a new one.
  Future<void> importLocalServers(QString label, QByteArray content);
  // A subscription URL or a share link. Any other text is dropped.
  Future<void> importLink(const QString& text);

  // The same without the signals. Without `overwrite` a local profile is always a new one.
  Future<void> addSubscription(QString url, ImportOptions options = {});
  Future<void> addLocalProfile(QString label, QByteArray content, bool overwrite = true);
  Future<void> addLocalServers(QString label, QByteArray content);

  // Has the core check the content, makes it the profile's file, and gives the profile as it is by
  // then, with the time of the update. Saving that is up to the caller.
  Future<Profile> storeProfileContent(Profile profile, QByteArray content);
  // Saves, makes the profile current if none is, and deletes its duplicates.
  Future<void> addProfileAndSelect(Profile profile);
  // Changes a profile as it is now, and applies it if it is the current one.
  Future<void> updateProfileAndApply(qint64 id, const std::function<void(Profile&)>& change);

  Future<void> deleteProfile(qint64 id);
  // New content for a profile that was `stored` and has since been deleted is nobody's: saving the
  // profile with it would bring the profile back.
  Status checkNotDeleted(qint64 id, bool stored) const;
  // Of equal profiles `keepId` stays, by default the current one.
  Future<void> removeDuplicateProfiles(std::optional<qint64> keepId = {});

  // Both fail with a text for the user. A profile that loses its last server is deleted, unless it
  // is the current one and `spareCurrent` is set: then nothing is removed.
  Future<void> replaceNodeInProfile(qint64 id, QString name, ValueMap node);
  Future<void> removeNodesFromProfile(qint64 id, QSet<QString> names, bool spareCurrent = false);

  // Downloads a subscription whose file is missing.
  Future<void> ensureProfileDownloaded(qint64 id);
  // Fails for a profile that has been deleted before its content was stored.
  Future<void> updateProfileSubscription(qint64 id);
  // Every subscription in turn, up to the first failure.
  Future<void> updateAllProfilesNow();
  // Those that are due by the common interval, or all, with the notice and the delay test that the
  // settings ask for. It goes on after a failure, and ends with the last one.
  Future<void> updateProfiles(bool force = false);
  // Those that are due, by the common interval or else by their own. Failures are only logged.
  Future<void> autoUpdateProfiles();

 signals:
  // The window returns to the dashboard and shows progress.
  void importStarted();
  // `message` is short enough for a toast.
  void importFinished(bool succeeded, const QString& message);

 private:
  struct Content {
    QString text;
    SubscriptionInfo info;
  };

  Future<void> announceImport(const std::function<Future<void>()>& import);
  Future<Content> fetchSubscription(Profile profile);
  Future<void> validate(QString text);
  Future<void> writeProfileFile(qint64 id, const QString& text);
  // Whether the profile took new content: one deleted or pointed elsewhere meanwhile didn't.
  Future<bool> refreshSubscription(qint64 id);
  Future<bool> refreshAndApply(qint64 id);
  Future<void> changeServers(qint64 id, std::function<Status(Value&)> change);
  Future<void> rewriteServers(qint64 id, std::function<Status(Value&)> change);
  Future<void> mergeServers(qint64 id, QByteArray content);
  template <typename T>
  Future<T> whileUpdating(qint64 id, Future<T> work) {
    ++m_updates[id];
    m_state.setUpdating(profileUpdateKey(id), true);
    return work.onDone(this, [this, id] {
      if (--m_updates[id] > 0) return;
      m_updates.remove(id);
      m_state.setUpdating(profileUpdateKey(id), false);
    });
  }
  void applyIfCurrent(qint64 id, bool quiet);
  QList<Profile> subscriptions() const;

  AppState& m_state;
  ProfileList& m_list;
  AppPaths m_paths;
  Notices& m_notices;
  ProfileServices& m_services;
  // A change of servers reads a profile's file and, once the core has checked the result, writes
  // it back: no other content may land in between, or one of the two is lost.
  AsyncLock m_fileChanges;
  SerialWorker m_files;
  // How many updates of each profile are under way: the timer's may run beside the user's.
  QHash<qint64, int> m_updates;
};

}  // namespace kestrune::app
