// The client's half of a UDP session: its datagrams on their way out, and the way back to it.
#pragma once

#include "core/Corvane/constant/udp_session.h"

namespace kestrune::tunnel {

// A session ends after this long without a datagram either way, or sooner where its inbound says
// so (UDPPacket::IdleTimeout).
inline constexpr Duration kUdpSessionTimeout = 60s;

// Holds up to 128 datagrams, and drops further ones.
PacketSenderPtr NewPacketSender();

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(WriteBackerPtr first);

}  // namespace kestrune::tunnel
