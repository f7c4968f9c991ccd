// Between the system's socket addresses and ours, the same on every system. Only platform/ may
// include it: it brings the system's socket headers.
#pragma once

#ifdef _WIN32
#include "platform/windows/system_headers.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/address.h"

namespace kestrune::platform {

#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

struct SocketAddress {
  // Room for the system to fill.
  SocketAddress() = default;
  explicit SocketAddress(const AddrPort& endpoint);

  union {
    sockaddr_in6 v6{};
    sockaddr_in v4;
    sockaddr any;
  };
  SocketLength size = sizeof(sockaddr_in6);
};

// Unmapped; none for other families.
AddrPort ToEndpoint(const sockaddr& address);

}  // namespace kestrune::platform
