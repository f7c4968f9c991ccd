/*
 * Polls the core in a chain: each finished call arms a one-second single shot, whose end sends the
 * next, so a slow core delays the chain instead of gathering calls. Failures are logged in
 * refresh() and end as done, which keeps the chain going.
 */
#include "app/core_link/connections_poller.h"

#include "app/models/app_log.h"

namespace kestrune::app {

ConnectionsPoller::ConnectionsPoller(const AppState& state, CoreApi& core, QObject* parent)
    : QObject(parent), m_core(core) {
  m_next.setSingleShot(true);
  m_next.callOnTimeout(this, &ConnectionsPoller::runPollCycle);
  listen(
      this,
      [this, &state] {
        return m_enabled.get() && state.foreground.get() &&
               state.coreStatus.get() == CoreStatus::connected;
      },
      [this](bool polling) {
        // Cuts off a call still in flight: switched off and on, generation 1 becomes 3, so the old
        // answer may still set the list but can't start a second chain.
        ++m_generation;
        m_next.stop();
        if (polling) runPollCycle();
      });
  listen(
      this, [&state] { return state.coreStatus.get() == CoreStatus::disconnected; },
      [this](bool gone) {
        // A null list stays null, as it means that no answer has come yet.
        if (gone && m_connections.peek()) m_connections.set(std::make_shared<QList<TrackerInfo>>());
      });
}

Future<void> ConnectionsPoller::refresh() {
  return m_core.getCoreConnections().onResult(this, [this](const Result<SharedConnections>& open) {
    if (open) return m_connections.set(*open);
    printLog(qformat("updateConnections error: {}", open.error()), logLevelForError(open.error()));
  });
}

void ConnectionsPoller::runPollCycle() {
  refresh().onDone(this, [this, generation = m_generation] {
    if (generation == m_generation) m_next.start(std::chrono::seconds(1));
  });
}

}  // namespace kestrune::app
