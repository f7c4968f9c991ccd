/*
 * Moves profiles in and out in bulk through coroutines that work on a copied Run rather than on
 * the NodeTransfer itself. An import passes from importAll to importEach, which picks how to read
 * the text, and on to importNodeText for content that is stored directly. The three share one
 * counter, so that importAll can tell after a failure whether anything was stored. Export runs in
 * a worker on copies, and deletion goes through the profiles one by one.
 */
#include "app/pages/data/model/node_transfer.h"

#include "app/config_compile/profile_compile.h"
#include "app/models/usage_events.h"
#include "app/profiles/nodes/share_link_builder.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "app/state/coroutine.h"
#include "app/state/worker.h"

namespace kestrune::app {
namespace {

// Repeats nextCopyLabel until the name is free, so a name whose first copy label is also taken
// moves on to the next.
QString uniqueNodeName(QString name, const QSet<QString>& taken) {
  if (name.isEmpty()) name = "Node";
  while (taken.contains(name)) name = nextCopyLabel(name);
  return name;
}

QStringList subscriptionUrls(const QString& text) {
  QStringList urls;
  for (const QString& line : text.split('\n')) {
    const QString url = line.trimmed();
    if (url.startsWith("http://", Qt::CaseInsensitive) ||
        url.startsWith("https://", Qt::CaseInsensitive))
      urls << url;
  }
  return urls;
}

// A copy for each run, which belongs to the profiles and may outlive the transfer and its page.
struct Run {
  AppState& state;
  ProfilesActions& profiles;
  std::function<void()> onChanged;
};

using Count = std::shared_ptr<int>;

// Settles a name clash before anything is stored. With overwriting on, the first namesake gets the
// new content; with only renaming on, a new profile gets a free name; with both off, the text is
// skipped, which counts as success but not as stored.
Future<void> importNodeText(QObject*, Run run, QString name, QString text, AppSettingProps options,
                            Count stored) {
  QSet<QString> taken;
  QList<Profile> replaced;
  for (const Profile& profile : run.state.profiles.peek()) {
    taken << profileDisplayName(profile);
    if (profileDisplayName(profile) == name) replaced << profile;
  }
  if (!replaced.isEmpty() && !options.overwriteExistingNodes) {
    if (!options.autoRenameNodes) co_return {};
    name = uniqueNodeName(name, taken);
    replaced.clear();
  }

  // Must be read before takeFirst, which can leave the list empty.
  const bool known = !replaced.isEmpty();
  Profile profile;
  if (!known) {
    profile = AWAIT(newSubscriptionProfile({}, {.label = name}));
  } else {
    profile = replaced.takeFirst();
  }
  // The namesakes go only once the new content has been accepted and stored.
  profile = AWAIT(run.profiles.storeProfileContent(profile, text.toUtf8()));
  // Counted as soon as the content is stored, so that a failure in the steps below still leads
  // importAll to report a change.
  ++*stored;
  for (const Profile& namesake : replaced) {
    AWAIT(run.profiles.deleteProfile(namesake.id));
  }
  AWAIT(run.profiles.checkNotDeleted(profile.id, known));
  AWAIT(run.profiles.addProfileAndSelect(profile));
  co_return {};
}

// Nodes are imported one after another because importNodeText reads the profile list afresh for
// each and compares names against it. The options are read once and hold for the whole run.
Future<void> importEach(QObject* lifetime, Run run, QString fileName, QString text, Count stored) {
  const AppSettingProps options = run.state.appSetting.peek();
  const std::vector<ShareLinkNode> nodes =
      AWAIT(runInWorker([text] { return parseShareLinks(text); }));
  for (const ShareLinkNode& node : nodes) {
    AWAIT(importNodeText(lifetime, run, node.name(), node.yaml(), options, stored));
  }
  // URLs are looked for only when no share link was found, and the plain text is taken as a
  // profile only when there are no URLs either.
  if (!nodes.empty()) co_return {};

  const QStringList urls = subscriptionUrls(text);
  for (const QString& url : urls) {
    AWAIT(run.profiles.addSubscription(url));
    reportUsageEvent("订阅", "导入: ");
    ++*stored;
  }
  if (urls.isEmpty()) {
    AWAIT(importNodeText(lifetime, run, fileName, text, options, stored));
  }
  co_return {};
}

Future<int> importAll(QObject* lifetime, Run run, QString fileName, QString text) {
  // Shared, because a failed importEach gives back an error and no number.
  const Count stored = std::make_shared<int>(0);
  const Status outcome = AWAIT_RESULT(importEach(lifetime, run, fileName, text, stored));
  // Has to come before the await below, which ends the run if the import failed.
  if (*stored > 0) run.onChanged();
  AWAIT(outcome);
  co_return *stored;
}

// Walks a copy of the list, since deleting changes the original. The first failure ends the loop
// and becomes the result, after onChanged has been called.
Future<void> deleteEach(QObject*, Run run) {
  const QList<Profile> profiles = run.state.profiles.peek();
  Status outcome;
  for (const Profile& profile : profiles) {
    outcome = AWAIT_RESULT(run.profiles.deleteProfile(profile.id));
    if (!outcome) break;
  }
  run.onChanged();
  co_return outcome;
}

}  // namespace

NodeTransfer::NodeTransfer(AppState& state, ProfilesActions& profiles, const AppPaths& paths,
                           std::function<void()> onChanged)
    : m_state(state), m_profiles(profiles), m_paths(paths), m_onChanged(std::move(onChanged)) {}

Future<int> NodeTransfer::importNodes(QString fileName, QString text) {
  return importAll(&m_profiles, {m_state, m_profiles, m_onChanged}, fileName, text);
}

Future<QStringList> NodeTransfer::exportNodes() const {
  return runInWorker([profiles = m_state.profiles.peek(), paths = m_paths] {
    QStringList lines;
    for (const Profile& profile : profiles) {
      if (!profile.url.isEmpty()) {
        lines << profile.url;
        continue;
      }
      for (const Value& node : loadProfileProxies(paths, profile.id)) {
        // A server for which no link can be built is left out without an error.
        if (const std::optional<QString> link = buildShareLink(node.AsMap())) lines << *link;
      }
    }
    return lines;
  });
}

Future<void> NodeTransfer::deleteAllNodes() {
  return deleteEach(&m_profiles, {m_state, m_profiles, m_onChanged});
}

}  // namespace kestrune::app
