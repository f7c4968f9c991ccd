// One ICMP echo.
#pragma once

#include <chrono>

#include "base/address.h"

namespace kestrune::platform {

// Blocks until the reply, and gives the round trip. Fails with kErrTimeout when none comes, and
// with kErrPermission where this user may not send pings.
Result<std::chrono::microseconds> Ping(const IpAddr& address, std::chrono::milliseconds limit);

}  // namespace kestrune::platform
