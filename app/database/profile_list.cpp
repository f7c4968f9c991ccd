/*
 * Keeps the profile list in the app state and in the database in step. Each change edits a copy of
 * the list and passes it to setProfiles(), which numbers it, queues the write and shows it at
 * once. If the write fails, the state returns to m_stored, the last list known to be saved.
 */
#include "app/database/profile_list.h"

#include <algorithm>

#include "app/models/app_log.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

QString uniqueLabel(const Profile& profile, const QList<Profile>& profiles) {
  // A blank label is compared by the profile's id, but returned blank if that is free. The profile
  // itself is no conflict, so saving it again keeps its label.
  for (QString label = profile.label;;) {
    const QString candidate = firstNonBlank(label, QString::number(profile.id));
    const auto conflicts = [&](const Profile& other) {
      return other.id != profile.id && other.label.trimmed() == candidate;
    };
    if (std::ranges::none_of(profiles, conflicts)) return label;
    label = nextCopyLabel(candidate);
  }
}

}  // namespace

ProfileList::ProfileList(AppState& state, AppDatabase& database)
    : m_state(state), m_database(database) {}

Future<void> ProfileList::load() {
  m_stored = AWAIT(m_database.selectProfiles());
  const QList<Script> scripts = AWAIT(m_database.selectScripts());
  m_state.scripts.set(scripts);
  setProfiles(m_stored);  // numbers them from 0
  co_return {};
}

Future<void> ProfileList::saveProfile(Profile profile) {
  QList<Profile> profiles = m_state.profiles.peek();
  profile.label = uniqueLabel(profile, profiles);
  const auto known = std::ranges::find(profiles, profile.id, &Profile::id);
  if (known == profiles.end()) {
    profiles.prepend(profile);
  } else {
    *known = profile;
  }
  return setProfiles(profiles);
}

Future<void> ProfileList::updateProfile(qint64 id, const std::function<void(Profile&)>& change) {
  std::optional<Profile> profile = m_state.profile(id);
  if (!profile) return {};
  change(*profile);
  // The change was made to a copy, so one that alters nothing costs no write.
  return profile == m_state.profile(id) ? Future<void>() : saveProfile(*profile);
}

Future<void> ProfileList::updateCurrentProfile(const std::function<void(Profile&)>& change) {
  const std::optional<qint64> id = m_state.currentProfileId.peek();
  return id ? updateProfile(*id, change) : Future<void>();
}

Future<void> ProfileList::removeProfile(qint64 id) {
  QList<Profile> profiles = m_state.profiles.peek();
  profiles.removeIf([id](const Profile& profile) { return profile.id == id; });
  return setProfiles(profiles);
}

Future<void> ProfileList::reorder(const QList<qint64>& ids) {
  QList<Profile> moved;
  for (const qint64 id : ids) {
    const std::optional<Profile> profile = m_state.profile(id);
    if (profile && !moved.contains(*profile)) moved << *profile;
  }
  QList<Profile> profiles = m_state.profiles.peek();
  // Only the places of the listed profiles are refilled; the others stay put. With profiles 1, 2,
  // 3, 4 and ids 4, 2 the result is 1, 4, 3, 2. Unknown and repeated ids were left out above, so
  // `moved` has one profile for each place.
  for (Profile& place : profiles) {
    if (ids.contains(place.id)) place = moved.takeFirst();
  }
  return setProfiles(profiles);
}

Future<void> ProfileList::setProfiles(QList<Profile> profiles) {
  for (int i = 0; i < profiles.size(); ++i) profiles[i].order = i;
  ++m_writesPending;
  // Asked for before the listeners run, so that a change made by one of them is written after it.
  const Future<void> write = m_database.replaceProfiles(profiles);
  m_state.profiles.set(profiles);

  const Status status = AWAIT_RESULT(write);
  --m_writesPending;
  if (status) {
    m_stored = profiles;
  } else {
    logFailure("save profiles", status.error());
    // Going back while a newer write is pending would wipe that newer change from the state.
    if (m_writesPending == 0) m_state.profiles.set(m_stored);  // else a later write decides
  }
  co_return status;
}

}  // namespace kestrune::app
