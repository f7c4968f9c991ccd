// The way of a stream through the dispatcher: sniff, choose, dial, count, relay.
#pragma once

#include "core/Corvane/tunnel/routing.h"

namespace kestrune::tunnel {

// Returns when the connection has ended, and closes it. `routing` is let go before the relay, so a
// long connection keeps no old configuration alive.
void ServeStream(RoutingPtr routing, StreamPtr conn, MetadataPtr metadata);

}  // namespace kestrune::tunnel
