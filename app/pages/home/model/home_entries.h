// What the home list is made of: folds, the local servers, and subscriptions; and what the user has
// marked among them in edit mode.
#pragma once

#include <QSet>

#include "app/models/app_state.h"

namespace kestrune::app {

struct HomeEntry {
  enum class Kind { fold, local, subscription };

  Kind kind;
  // "fold_" and the fold's id, "local", or the profile's id.
  QString key;
  HomeFold fold;
  QList<Profile> profiles;  // the local ones, or the one subscription
};

// Folds come first. A profile that a fold holds whole shows only there.
QList<HomeEntry> buildHomeEntries(const QList<Profile>& profiles, const QList<HomeFold>& folds);

struct HomeOrder {
  QList<HomeFold> folds;
  QList<Profile> profiles;
};

// The order after dragging an entry. Profiles that the list does not show follow the others.
HomeOrder reorderHomeEntries(const QList<Profile>& profiles, const QList<HomeFold>& folds, int from,
                             int to);

using NodesByProfile = QHash<qint64, QSet<QString>>;

struct HomeSelection {
  QSet<QString> entries;  // by key
  NodesByProfile nodes;

  bool isEmpty() const { return entries.isEmpty() && nodes.isEmpty(); }
  void toggleNode(qint64 profileId, const QString& name);
  bool operator==(const HomeSelection&) const = default;
};

// The marked profiles, and then the marked servers of other profiles. Marked folds count with their
// members only if `withFolds`.
QList<HomeFoldMember> selectedMembers(const HomeSelection& selection,
                                      const QList<HomeEntry>& entries, bool withFolds);

HomeFold mergeFoldMembers(HomeFold fold, const QList<HomeFoldMember>& additions);
// Both drop the folds that are left empty.
QList<HomeFold> pruneFoldMembers(QList<HomeFold> folds, const QList<Profile>& profiles);
QList<HomeFold> removeFoldMembers(QList<HomeFold> folds, const NodesByProfile& nodes);
// A server of the profile that was renamed keeps its places.
QList<HomeFold> renameFoldMember(QList<HomeFold> folds, qint64 profileId, const QString& from,
                                 const QString& to);
// Stores the folds, less the members of profiles that are gone.
void saveHomeFolds(AppState& state, const QList<HomeFold>& folds);

template <typename T>
void toggleIn(QSet<T>& set, const T& value) {
  if (!set.remove(value)) set.insert(value);
}

}  // namespace kestrune::app
