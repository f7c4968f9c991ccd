// Sending over TCP at a fixed rate, whatever is lost on the way.
#pragma once

#include "base/result.h"
#include "platform/socket_options.h"

namespace kestrune::platform {

// Fails where the system has no "brutal" congestion control.
Status SetFixedSendRate(SocketHandle socket, uint64_t bytes_per_second);

}  // namespace kestrune::platform
