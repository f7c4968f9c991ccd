// The local DNS server, on UDP and TCP.
#pragma once

#include <string>

#include "core/Corvane/component/resolver/service.h"

namespace kestrune::dns {

// With the address and mark unchanged, only the service is swapped. Otherwise the old server stops
// and, unless the address is empty or its port is 0, a new one starts; a failure is logged.
void ReCreateServer(const std::string& address, int routing_mark, resolver::ServicePtr service);

}  // namespace kestrune::dns
