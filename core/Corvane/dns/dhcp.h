// Learns a network's DNS servers from its DHCP server (RFC 2131), without taking a lease.
#pragma once

#include <vector>

#include "core/runtime/stream.h"

namespace kestrune::dns {

// Broadcasts on the interface, which takes the right to listen on port 68.
Result<std::vector<IpAddr>> ResolveDNSFromDHCP(const Context& ctx, const std::string& interface);

// Sends a discovery to `to` and reads the offer that answers it.
Result<std::vector<IpAddr>> AskDhcp(const Context& ctx, PacketStream& socket, const AddrPort& to,
                                    ByteView hardware_address);

}  // namespace kestrune::dns
