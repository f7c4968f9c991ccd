// Two ways for the datagrams of one VMess or VLESS request to have many peers. Any number of tasks
// may write to either.
#pragma once

#include "core/Corvane/transport/vmess/mux_frame.h"
#include "core/runtime/stream.h"

namespace kestrune::vmess {

// XUDP, over a request with Command::kMux: one Mux.Cool sub-connection whose frames name their
// peer.
PacketStreamPtr NewXudpClient(StreamPtr stream, const GlobalId& global_id);
// `frames` holds those of the sub-connection `id` alone.
PacketStreamPtr NewXudpServer(StreamPtr frames, uint16_t id);

// The packet-address encoding, over a UDP request to the marker: each datagram starts with its
// peer, which must be an IP address.
inline constexpr std::string_view kPacketAddrMarker = "sp.packet-addr.v2fly.arpa";
inline NetAddr PacketAddrDestination() { return NetAddr::FromHost(kPacketAddrMarker, 443); }
PacketStreamPtr WithPacketAddresses(PacketStreamPtr packets);

}  // namespace kestrune::vmess
