#include "platform/own_address.h"

#include "platform/socket.h"

namespace kestrune::platform {

bool IsOwnAddress(const IpAddr& address) {
  const IpAddr unmapped = address.Unmap();
  // Of a stream socket, which every system checks: some let a datagram socket take any address.
  const Result<SocketHandle> socket = OpenSocket(SocketKind::kStream, unmapped, {});
  if (!socket) return true;
  const Status bound = Bind(*socket, {unmapped, 0});
  CloseSocket(*socket);
  return bound || !bound.error().Is(kErrAddressNotAvailable);
}

}  // namespace kestrune::platform
