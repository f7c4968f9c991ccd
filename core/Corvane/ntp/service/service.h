// Keeps the engine's clock (ntp/ntp.h) in step with an NTP server.
#pragma once

#include "core/Corvane/constant/dialer.h"

namespace kestrune::ntp {

struct ServiceOptions {
  NetAddr server;
  Duration interval{};
  DialerPtr dialer;
  bool write_to_system = false;
};

// Stops the running service, which clears the offset, and starts one that measures at once and then
// at every interval. Without a server or an interval none is started.
void ReCreateNTPService(const ServiceOptions& options);

}  // namespace kestrune::ntp
