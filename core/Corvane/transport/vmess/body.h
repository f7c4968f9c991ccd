// The body of a VMess connection, which is the same at both ends.
#pragma once

#include "core/Corvane/transport/vmess/header.h"
#include "core/wire/framing/key_stream_layer.h"

namespace kestrune::vmess {

enum class Side { kClient, kServer };

// `conn` takes care of the headers. `cfb` is used by Security::kAesCfb alone.
StreamPtr NewBody(StreamPtr conn, const Instruction& instruction, Side side,
                  std::shared_ptr<KeyStreams> cfb);

// The datagrams of a body made for Command::kUdp, one to a chunk. All of them go to and come from
// `peer`. Empty ones cannot be sent and are dropped. Any number of tasks may write.
PacketStreamPtr BodyAsPackets(StreamPtr body, NetAddr peer);

}  // namespace kestrune::vmess
