// Between the system's socket addresses and ours.
#pragma once

#include <netinet/in.h>

#include "base/address.h"

namespace kestrune::platform {

struct SocketAddress {
  // Room for the system to fill.
  SocketAddress() = default;
  explicit SocketAddress(const AddrPort& endpoint);

  union {
    sockaddr_in6 v6{};
    sockaddr_in v4;
    sockaddr any;
  };
  socklen_t size = sizeof(sockaddr_in6);
};

// Unmapped; none for other families.
AddrPort ToEndpoint(const sockaddr& address);

}  // namespace kestrune::platform
