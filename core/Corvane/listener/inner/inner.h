// Connections that the engine opens for itself through the dispatcher, so that they obey the rules
// like a user's. They look like dialled sockets, except that a failure to reach the destination
// shows only as the end of the stream. `proxy`, unless empty, takes the place of the rules.
#pragma once

#include "core/Corvane/constant/tunnel.h"

namespace kestrune::inner {

// The dispatcher for code that is handed none, such as downloads. Null until it is set.
void SetTunnel(Tunnel* tunnel);
Tunnel* GetTunnel();

Result<StreamPtr> HandleTcp(Tunnel* tunnel, std::string_view address, std::string_view proxy);

struct Datagrams {
  // Writes never wait, and more than 128 unread answers are dropped. Any tasks may write at once.
  PacketStreamPtr conn;
  NetAddr destination;
};
Result<Datagrams> HandleUdp(Tunnel* tunnel, std::string_view network, std::string_view address,
                            std::string_view proxy);

// The near end of a pipe whose far end the dispatcher serves, in a task of its own.
Result<StreamPtr> PipeThrough(Tunnel& tunnel, MetadataPtr metadata);

}  // namespace kestrune::inner
