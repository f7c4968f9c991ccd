#include "app/pages/data/model/node_transfer.h"

#include "app/config_compile/profile_compile.h"
#include "app/models/usage_events.h"
#include "app/profiles/nodes/share_link_builder.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "app/state/coroutine.h"
#include "app/state/worker.h"

namespace kestrune::app {
namespace {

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

}  // namespace

NodeTransfer::NodeTransfer(AppState& state, ProfilesActions& profiles, const AppPaths& paths,
                           std::function<void()> onChanged)
    : m_state(state), m_profiles(profiles), m_paths(paths), m_onChanged(std::move(onChanged)) {}

Future<int> NodeTransfer::importNodes(QString fileName, QString text) {
  const Count stored = std::make_shared<int>(0);
  const Status outcome = AWAIT_RESULT(importEach(fileName, text, stored));
  if (*stored > 0) m_onChanged();
  AWAIT(outcome);
  co_return *stored;
}

Future<void> NodeTransfer::importEach(QString fileName, QString text, Count stored) {
  const AppSettingProps options = m_state.appSetting.peek();
  const std::vector<ShareLinkNode> nodes =
      AWAIT(runInWorker([text] { return parseShareLinks(text); }));
  for (const ShareLinkNode& node : nodes) {
    AWAIT(importNodeText(node.name(), node.yaml(), options, stored));
  }
  if (!nodes.empty()) co_return {};

  const QStringList urls = subscriptionUrls(text);
  for (const QString& url : urls) {
    AWAIT(m_profiles.addSubscription(url));
    reportUsageEvent("订阅", "导入: ");
    ++*stored;
  }
  if (urls.isEmpty()) {
    AWAIT(importNodeText(fileName, text, options, stored));
  }
  co_return {};
}

Future<void> NodeTransfer::importNodeText(QString name, QString text, AppSettingProps options,
                                          Count stored) {
  QSet<QString> taken;
  QList<Profile> replaced;
  for (const Profile& profile : m_state.profiles.peek()) {
    taken << profileDisplayName(profile);
    if (profileDisplayName(profile) == name) replaced << profile;
  }
  if (!replaced.isEmpty() && !options.overwriteExistingNodes) {
    if (!options.autoRenameNodes) co_return {};
    name = uniqueNodeName(name, taken);
    replaced.clear();
  }

  const bool known = !replaced.isEmpty();
  Profile profile;
  if (!known) {
    profile = AWAIT(newSubscriptionProfile({}, {.label = name}));
  } else {
    profile = replaced.takeFirst();
  }
  // The namesakes go only once the new content has been accepted and stored.
  profile = AWAIT(m_profiles.storeProfileContent(profile, text.toUtf8()));
  ++*stored;
  for (const Profile& namesake : replaced) {
    AWAIT(m_profiles.deleteProfile(namesake.id));
  }
  AWAIT(m_profiles.checkNotDeleted(profile.id, known));
  AWAIT(m_profiles.addProfileAndSelect(profile));
  co_return {};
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
        if (const std::optional<QString> link = buildShareLink(node.AsMap())) lines << *link;
      }
    }
    return lines;
  });
}

Future<void> NodeTransfer::deleteAllNodes() {
  const QList<Profile> profiles = m_state.profiles.peek();
  Status outcome;
  for (const Profile& profile : profiles) {
    outcome = AWAIT_RESULT(m_profiles.deleteProfile(profile.id));
    if (!outcome) break;
  }
  m_onChanged();
  co_return outcome;
}

}  // namespace kestrune::app
