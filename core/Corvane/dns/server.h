// The local DNS server, on UDP and TCP.
#pragma once

#include <cstddef>
#include <string>

#include "core/Corvane/component/resolver/service.h"

namespace kestrune::dns {

// Beyond this many TCP connections at once, the server closes new ones as they come.
inline constexpr size_t kMaxTcpConnections = 256;

// With the address and mark unchanged, only the service is swapped. Otherwise the old server stops
// and, unless the address is empty or its port is 0, a new one starts; a failure is logged.
void ReCreateServer(const std::string& address, int routing_mark, resolver::ServicePtr service);

}  // namespace kestrune::dns
