/*
 * Answers each request for a fixed send rate with an error.
 */
#include "platform/send_rate.h"

namespace kestrune::platform {

Status SetFixedSendRate(SocketHandle, uint64_t) {
  return Fail("enable TCP Brutal: {}", Error("Windows has no such congestion control"));
}

}  // namespace kestrune::platform
