// The one stream of a multiplexer session that carries a single connection. Closing it closes the
// session too.
#pragma once

#include "core/wire/mux/smux.h"

namespace kestrune::gost {

// smux version 1 without keep-alive: what GOST's servers expect.
mux::SmuxConfig SmuxSettings();

// Starts a client session over `conn` and opens its stream. On failure the session is closed,
// and with it `conn`.
Result<StreamPtr> NewMuxConn(StreamPtr conn);

}  // namespace kestrune::gost
