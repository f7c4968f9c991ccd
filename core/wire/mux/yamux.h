// yamux: streams with a window each and with half-close. The client opens them.
#pragma once

#include "core/wire/mux/session.h"

namespace kestrune::mux {

SessionPtr NewYamuxClient(StreamPtr carrier);
SessionPtr NewYamuxServer(StreamPtr carrier);

}  // namespace kestrune::mux
