/*
 * Lists the engine's connections, once as JSON or repeatedly over a WebSocket, and closes one or
 * all of them, working on the one global manager.
 */
#include "base/text.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/tunnel/statistic/manager.h"

namespace kestrune::route {
namespace {

using statistic::GlobalManager;

void GetConnections(Exchange& exchange) {
  if (!exchange.WantsWebSocket()) return exchange.ReplyJson(GlobalManager().Snapshot());
  const std::string text = exchange.Parameter("interval");
  // Text that is no number becomes 0, and so is refused below along with zero and negative
  // intervals.
  const int milliseconds = text.empty() ? 1000 : ParseInt(text).value_or(0);
  if (milliseconds <= 0) return exchange.RefuseBody();
  exchange.ReplyStream([&](const Context& ctx, const Exchange::Send& send) {
    // The first snapshot goes out without a wait; a failed send or an interrupted sleep ends the
    // stream.
    while (send(GlobalManager().Snapshot()) && Sleep(ctx, milliseconds * 1ms)) {
    }
  });
}

void CloseConnection(Exchange& exchange) {
  // A key that is not found gets the same empty reply.
  if (const statistic::TrackerPtr tracker = GlobalManager().Get(exchange.key)) tracker->Close();
  exchange.ReplyEmpty();
}

void CloseAllConnections(Exchange& exchange) {
  GlobalManager().Range([](const statistic::TrackerPtr& tracker) {
    tracker->Close();
    return true;
  });
  exchange.ReplyEmpty();
}

}  // namespace

Routes ConnectionRoutes() {
  static constexpr Route kRoutes[] = {{"GET", "/connections", GetConnections},
                                      {"DELETE", "/connections", CloseAllConnections},
                                      {"DELETE", "/connections/{key}", CloseConnection}};
  return kRoutes;
}

}  // namespace kestrune::route
