// Between the system's socket addresses and ours, and the start of Windows Sockets.
#pragma once

#include "base/address.h"
#include "platform/windows/system_headers.h"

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
  int size = sizeof(sockaddr_in6);
};

// Unmapped; none for other families.
AddrPort ToEndpoint(const sockaddr& address);

// Before the first call of Windows Sockets; once is enough, and any thread may call it.
void StartSockets();

}  // namespace kestrune::platform
