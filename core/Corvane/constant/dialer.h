// How an adapter or a DNS client reaches its server: directly, or through another proxy.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune {

// A network is "tcp" or "udp", with "4" or "6" appended to insist on a family. Any task may call.
class Dialer {
 public:
  virtual ~Dialer() = default;

  // `address` is an endpoint or a name. Over UDP, each read and write is a datagram.
  virtual Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                        const NetAddr& address) = 0;
  // `local` is "host:port", or empty for any. `remote` is the first peer, which chooses the route.
  virtual Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                               std::string_view local, const AddrPort& remote) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace kestrune
