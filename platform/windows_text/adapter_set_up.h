// What a TUN adapter on Windows is given once it exists, and in which order: with a strict route
// the packet filters first, so that what they keep off the other interfaces (DNS, and IPv6 where
// the adapter has none) is kept off from the start and not only once the routes are in place; then
// its addresses, the routes that lead traffic into it, and with a strict route the adapter's own
// DNS servers. The calls go through `AdapterCalls`, which the system's IP helper and filtering
// platform answer, and which a test records.
#pragma once

#include "platform/tun.h"
#include "platform/windows_text/strict_route_filters.h"

namespace kestrune::platform {

class AdapterCalls {
 public:
  virtual ~AdapterCalls() = default;
  virtual Status AddAddress(const IpPrefix& prefix) = 0;
  virtual Status AddRoute(const IpPrefix& route) = 0;
  // The filters of a strict route (StrictRouteFilters).
  virtual Status AddFilters(bool adapter_has_ipv6) = 0;
  virtual Status SetNameServers(const AdapterNameServers& servers) = 0;
};

// Stops at the first call that fails; what the calls before it added is the caller's to take back.
Status SetUpAdapter(const TunOptions& options, AdapterCalls& calls);

}  // namespace kestrune::platform
