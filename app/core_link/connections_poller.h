// The core's open connections, for a page that shows them. While it is enabled and the app is in
// the foreground it asks again a second after each answer. A failed poll keeps the last list, but
// a core that has gone took its connections along: the list is then empty.
#pragma once

#include <QTimer>

#include "app/core_link/core_api.h"
#include "app/models/app_state.h"

namespace kestrune::app {

class ConnectionsPoller : public QObject {
 public:
  ConnectionsPoller(const AppState& state, CoreApi& core, QObject* parent = nullptr);

  // Newest first; null until the first answer. Each answer is a new list.
  const Readable<SharedConnections>& connections() const { return m_connections; }

  void setEnabled(bool enabled) { m_enabled.set(enabled); }
  // Once, outside the cycle. Never fails.
  Future<void> refresh();

 private:
  void runPollCycle();

  CoreApi& m_core;
  Observable<SharedConnections> m_connections;
  Observable<bool> m_enabled;
  int m_generation = 0;
  QTimer m_next;
};

}  // namespace kestrune::app
