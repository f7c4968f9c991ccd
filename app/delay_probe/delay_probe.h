// Measures how far away servers are without the core: by a ping, or by opening a TCP connection.
#pragma once

#include <QObject>

#include "app/models/app_state.h"
#include "app/state/future.h"

namespace kestrune::app {

struct ProbeTarget {
  QString name;
  QString host;
  quint16 port = 443;  // 0 for a port that cannot be connected to
};

// Nothing for a server's map that has no name or no "server". Without a port, 443.
std::optional<ProbeTarget> probeTargetOf(const ValueMap& node);

// Records "testing" and then each outcome in the state's delays, under the test URL. Any method but
// ICMP connects. It fails only if the system allows no pings, and stops when `context` is
// destroyed, which must be no later than the state is.
Future<void> testNodeDelaysDirect(QObject* context, AppState& state, QList<ProbeTarget> targets,
                                  ConnectivityTestMethod method);

// A name server's distance in milliseconds: by a ping, or else by connecting to its port 53.
Future<int> latencyOfHost(QObject* context, QString address);

}  // namespace kestrune::app
