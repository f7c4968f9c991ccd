// The way to change AppState::profiles. A change shows at once and is then stored; if storing
// fails, the list goes back to what the database holds, the failure is logged, and the future
// fails.
#pragma once

#include <QObject>

#include "app/database/app_database.h"

namespace kestrune::app {

class ProfileList : public QObject {
 public:
  ProfileList(AppState& state, AppDatabase& database);

  // Fills the state's profiles and scripts from the database.
  Future<void> load();

  // Replaces the profile with the same id, or adds it at the front. A label that another profile
  // bears gets a number.
  Future<void> saveProfile(Profile profile);

  // Changes the profile as it is now: the way to store the outcome of something slow without
  // undoing edits made meanwhile. Does nothing if the profile is gone.
  Future<void> updateProfile(qint64 id, const std::function<void(Profile&)>& change);
  Future<void> updateCurrentProfile(const std::function<void(Profile&)>& change);

  // Only the record: the profile's files are the caller's to delete.
  Future<void> removeProfile(qint64 id);

  // Puts these profiles in this order, in the places that they hold now; the others stay.
  Future<void> reorder(const QList<qint64>& ids);

  Future<void> setProfiles(QList<Profile> profiles);

 private:
  AppState& m_state;
  AppDatabase& m_database;
  QList<Profile> m_stored;
  int m_writesPending = 0;
};

}  // namespace kestrune::app
