// UDP over TCP: a stream to a reserved name that carries datagrams. Any number of tasks may write
// to the connections made here.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::uot {

inline constexpr std::string_view kMarker = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kLegacyMarker = "sp.udp-over-tcp.arpa";

// Where the stream goes, for version 1 or 2.
NetAddr RequestDestination(int version);

// Version 1 has no request, and is the same at both ends.
PacketStreamPtr NewLegacyConn(StreamPtr stream);

// Version 2. The request goes out with the first datagram; its destination only guides routing.
Result<PacketStreamPtr> Dial(StreamPtr stream, const NetAddr& destination);

struct Flow {
  NetAddr destination;
  PacketStreamPtr packets;
};
Result<Flow> Accept(StreamPtr stream);

}  // namespace kestrune::uot
