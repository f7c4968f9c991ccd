/*
 * Reads each profile's servers in a worker and merges them with what the running core reports. A
 * change to the profile list or to a profile's update date starts load(), whose result lands in
 * m_stored. runningNodes() joins that store with the core's groups, and nodesOf() chooses between
 * the two for a given profile.
 */
#include "app/pages/home/model/node_catalogue.h"

#include "app/config_compile/profile_compile.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"

namespace kestrune::app {
namespace {

// Of servers with the same name the first is kept, and those without a name are skipped. Name and
// type are read before the map is moved out of `proxy`.
QList<Node> readNodes(const AppPaths& paths, qint64 profileId) {
  QList<Node> nodes;
  QSet<QString> seen;
  for (Value& proxy : loadProfileProxies(paths, profileId)) {
    const QString name = toQString(proxy["name"].ToString());
    if (name.isEmpty() || seen.contains(name)) continue;
    seen.insert(name);
    const QString type = toQString(proxy["type"].ToString());
    nodes.append(
        {profileId, name, type, std::make_shared<const ValueMap>(std::move(proxy.MutableMap()))});
  }
  return nodes;
}

// What the server states itself decides. Otherwise, also without a map, the type does.
bool supportsUdp(const Node& node) {
  const std::string stated = node.map ? (*node.map)["udp"].ToString() : "";
  if (stated == "true" || stated == "false") return stated == "true";
  return !QStringList{"http", "direct", "reject", "dns", "pass"}.contains(node.type,
                                                                          Qt::CaseInsensitive);
}

}  // namespace

NodeCatalogue::NodeCatalogue(const AppState& state, AppPaths paths)
    : m_state(state), m_paths(std::move(paths)) {
  using Stamps = QHash<qint64, std::optional<QDateTime>>;
  const auto stamps = [this] {
    Stamps all;
    for (const Profile& profile : m_state.profiles.get())
      all.insert(profile.id, profile.lastUpdateDate);
    return all;
  };
  watch(this, stamps, [this](const Stamps& before, const Stamps& now) {
    // Forgetting the ticket makes a load still under way for a deleted profile miss its check in
    // load().
    m_latestLoad.removeIf([&](const auto& entry) { return !now.contains(entry.key()); });
    m_stored.update([&](auto& stored) {
      stored.removeIf([&](const auto& entry) { return !now.contains(entry.key()); });
    });
    for (auto entry = now.begin(); entry != now.end(); ++entry) {
      // A new profile without an update date equals the empty default of `before`, so the dates
      // alone would not get it loaded.
      if (!m_latestLoad.contains(entry.key()) || before.value(entry.key()) != entry.value())
        load(entry.key());
    }
  });
}

void NodeCatalogue::load(qint64 profileId) {
  // Two quick updates take tickets 1 and 2. The result for 1 is dropped, even if it arrives last.
  const int ticket = ++m_latestLoad[profileId];
  runInWorker([paths = m_paths, profileId] {
    return readNodes(paths, profileId);
  }).then(this, [=, this](const QList<Node>& nodes) {
    if (m_latestLoad.value(profileId) == ticket)
      m_stored.update([&](auto& stored) { stored[profileId] = nodes; });
  });
}

QList<Node> NodeCatalogue::runningNodes() const {
  const std::optional<qint64> id = m_state.groupsProfileId.get();
  if (!id || !m_stored->contains(*id)) return {};
  // The core also has the servers that custom groups borrow from other profiles.
  QHash<QString, const Node*> stored;
  for (const QList<Node>& nodes : m_stored.get()) {
    for (const Node& node : nodes) {
      // On a clash of names the running profile's own server wins.
      if (node.profileId == *id || !stored.contains(node.name)) stored[node.name] = &node;
    }
  }
  QList<Node> running;
  for (const Proxy& proxy : collectNodeNames(m_state.groups.get())) {
    const Node* known = stored.value(proxy.name);
    // A name that no profile has comes from the core alone, so it gets no map. One known only from
    // another profile is left out, as it belongs to that profile's list.
    if (known == nullptr) running.append({*id, proxy.name, proxy.type, nullptr});
    if (known != nullptr && known->profileId == *id) running.append(*known);
  }
  return running;
}

QList<Node> NodeCatalogue::nodesOf(qint64 profileId) const {
  // The groups may still be those of another profile while the current one changes, so both ids
  // must match.
  const bool isRunning =
      m_state.currentProfileId.get() == profileId && m_state.groupsProfileId.get() == profileId;
  return isRunning && !m_running->isEmpty() ? m_running.get() : storedNodes(profileId);
}

QString nodeTypeLabel(const Node& node) {
  return node.type.toUpper() + (supportsUdp(node) ? " / UDP" : "");
}

}  // namespace kestrune::app
