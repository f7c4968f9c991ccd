// smux, version 1, without keep-alive. It has no flow control but for one receive buffer that all
// streams share, and no half-close.
#pragma once

#include "core/wire/mux/session.h"

namespace kestrune::mux {

SessionPtr NewSmuxClient(StreamPtr carrier);
SessionPtr NewSmuxServer(StreamPtr carrier);

}  // namespace kestrune::mux
