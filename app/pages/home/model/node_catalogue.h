// The servers of every profile, for the lists that show them. Each profile's file is read off the
// UI thread, and again when the profile has been updated.
#pragma once

#include <QObject>
#include <memory>

#include "app/models/app_paths.h"
#include "app/models/app_state.h"

namespace kestrune::app {

// Cheap to copy.
struct Node {
  qint64 profileId = 0;
  QString name;
  QString type;
  // As the profile's file has it. Null for a server that only the running core knows.
  std::shared_ptr<const ValueMap> map;

  bool operator==(const Node&) const = default;
};

class NodeCatalogue : public QObject {
 public:
  NodeCatalogue(const AppState& state, AppPaths paths);

  // These subscribe to what they read. A name occurs once in a profile.
  QList<Node> storedNodes(qint64 profileId) const { return m_stored->value(profileId); }
  // For the running profile, what the core has made of it: filtered, sorted, and with the servers
  // of its providers. Otherwise the stored ones.
  QList<Node> nodesOf(qint64 profileId) const;

 private:
  void load(qint64 profileId);
  QList<Node> runningNodes() const;

  const AppState& m_state;
  AppPaths m_paths;
  QHash<qint64, int> m_latestLoad;
  Observable<QHash<qint64, QList<Node>>> m_stored;
  Derived<QList<Node>> m_running{[this] { return runningNodes(); }};
};

// Such as "SS / UDP".
QString nodeTypeLabel(const Node& node);

}  // namespace kestrune::app
