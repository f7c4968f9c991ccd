/*
 * Turns the stored profiles and folds into the rows of the home list, and turns edits of those
 * rows back into folds and profiles. A fold member with a blank server name stands for the whole
 * profile, and the functions below keep to that convention. mergeFoldMembers() is where members
 * are added without overlap, and both marking and renaming go through it. Removal goes through
 * withoutMembers(), so that no empty fold survives it.
 */
#include "app/pages/home/model/home_entries.h"

#include "app/config_compile/config_file_store.h"

namespace kestrune::app {
namespace {

// Folds that were empty before the call are dropped too, not only those that `unwanted` empties.
template <typename Predicate>
QList<HomeFold> withoutMembers(QList<HomeFold> folds, Predicate unwanted) {
  for (HomeFold& fold : folds) fold.members.removeIf(unwanted);
  folds.removeIf([](const HomeFold& fold) { return fold.members.isEmpty(); });
  return folds;
}

}  // namespace

QList<HomeEntry> buildHomeEntries(const QList<Profile>& profiles, const QList<HomeFold>& folds) {
  if (profiles.isEmpty()) return {};
  QList<HomeEntry> entries;
  // Only members without a server name hide a profile. One that lends a fold single servers still
  // gets a row of its own.
  QSet<qint64> foldedWhole;
  for (const HomeFold& fold : folds) {
    entries.append({.kind = HomeEntry::Kind::fold, .key = "fold_" + fold.id, .fold = fold});
    for (const HomeFoldMember& member : fold.members) {
      if (member.nodeName.isEmpty()) foldedWhole.insert(member.profileId);
    }
  }
  HomeEntry local{.kind = HomeEntry::Kind::local, .key = "local"};
  for (const Profile& profile : profiles) {
    if (foldedWhole.contains(profile.id)) continue;
    if (!profile.url.isEmpty()) {
      entries.append({.kind = HomeEntry::Kind::subscription,
                      .key = QString::number(profile.id),
                      .profiles = {profile}});
    } else if (profile.label != kDefaultConfigName) {
      local.profiles.append(profile);
    }
  }
  // The local row goes right after the folds, ahead of the subscriptions, wherever its profiles
  // stand among the others. With one fold it lands at index 1.
  if (!local.profiles.isEmpty()) entries.insert(folds.size(), local);
  return entries;
}

HomeOrder reorderHomeEntries(const QList<Profile>& profiles, const QList<HomeFold>& folds, int from,
                             int to) {
  QList<HomeEntry> entries = buildHomeEntries(profiles, folds);
  // An index outside the list, or any index for an empty list, leaves the order as it was.
  if (std::min(from, to) < 0 || std::max(from, to) >= entries.size()) return {folds, profiles};
  entries.move(from, to);
  HomeOrder order;
  for (const HomeEntry& entry : entries) {
    if (entry.kind == HomeEntry::Kind::fold) order.folds.append(entry.fold);
    // Local profiles are put in front of those gathered so far, whatever the position of their
    // row. Rows 5, local (2), 1 give the profiles 2, 5, 1.
    order.profiles = entry.kind == HomeEntry::Kind::local ? entry.profiles + order.profiles
                                                          : order.profiles + entry.profiles;
  }
  // Profiles that a fold holds whole and the default configuration have no row, so they would be
  // lost here if they were not added back.
  for (const Profile& profile : profiles) {
    if (!order.profiles.contains(profile)) order.profiles.append(profile);
  }
  return order;
}

void HomeSelection::toggleNode(qint64 profileId, const QString& name) {
  toggleIn(nodes[profileId], name);
  // An emptied set must go, or isEmpty() would still see a selection.
  if (nodes[profileId].isEmpty()) nodes.remove(profileId);
}

QList<HomeFoldMember> selectedMembers(const HomeSelection& selection,
                                      const QList<HomeEntry>& entries, bool withFolds) {
  HomeFold all;
  for (const HomeEntry& entry : entries) {
    if (!selection.entries.contains(entry.key)) continue;
    if (withFolds) all = mergeFoldMembers(all, entry.fold.members);
    for (const Profile& profile : entry.profiles) all = mergeFoldMembers(all, {{profile.id, {}}});
  }
  // Hashes and sets have no fixed order, so ids and names are sorted to give the same result each
  // time.
  QList<qint64> ids = selection.nodes.keys();
  std::sort(ids.begin(), ids.end());
  for (qint64 id : ids) {
    QStringList names = selection.nodes[id].values();
    names.sort();
    for (const QString& name : names) all = mergeFoldMembers(std::move(all), {{id, name}});
  }
  return all.members;
}

HomeFold mergeFoldMembers(HomeFold fold, const QList<HomeFoldMember>& additions) {
  for (const HomeFoldMember& addition : additions) {
    if (addition.nodeName.isEmpty()) {
      // A whole profile replaces its single servers and joins at the end: a, b of profile 1 become
      // one member.
      fold.members.removeIf(
          [&](const HomeFoldMember& member) { return member.profileId == addition.profileId; });
    }
    if (!fold.members.contains(addition) &&
        !fold.members.contains(HomeFoldMember{addition.profileId, {}}))
      fold.members.append(addition);
  }
  return fold;
}

QList<HomeFold> pruneFoldMembers(QList<HomeFold> folds, const QList<Profile>& profiles) {
  QSet<qint64> ids;
  for (const Profile& profile : profiles) ids.insert(profile.id);
  return withoutMembers(std::move(folds), [&](const HomeFoldMember& member) {
    return !ids.contains(member.profileId);
  });
}

QList<HomeFold> removeFoldMembers(QList<HomeFold> folds, const NodesByProfile& nodes) {
  return withoutMembers(std::move(folds), [&](const HomeFoldMember& member) {
    // A blank name among `nodes` never removes a whole profile.
    return !member.nodeName.isEmpty() && nodes.value(member.profileId).contains(member.nodeName);
  });
}

QList<HomeFold> renameFoldMember(QList<HomeFold> folds, qint64 profileId, const QString& from,
                                 const QString& to) {
  // A blank `from` would match the whole-profile member, and a blank `to` would turn a server into
  // one.
  if (from.isEmpty() || to.isEmpty() || from == to) return folds;
  for (HomeFold& fold : folds) {
    // The members are added again one by one, so that renaming a to b in a fold that already has b
    // leaves a single b.
    QList<HomeFoldMember> members = std::exchange(fold.members, {});
    for (HomeFoldMember& member : members) {
      if (member == HomeFoldMember{profileId, from}) member.nodeName = to;
    }
    fold = mergeFoldMembers(std::move(fold), members);
  }
  return folds;
}

void saveHomeFolds(AppState& state, const QList<HomeFold>& folds) {
  state.appSetting.field(&AppSettingProps::homeFolds)
      .set(pruneFoldMembers(folds, state.profiles.peek()));
}

}  // namespace kestrune::app
