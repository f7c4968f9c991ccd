// Small layers that change one thing about a connection and leave its bytes alone.
#pragma once

#include <functional>

#include "core/runtime/stream.h"

namespace kestrune {

// Runs `check` once, before the first read: for protocols that send their request and go on writing
// without waiting for the answer. Its failure is that of every read. It is given the read deadline
// that the caller has set, which the connection has again once the check is done, whatever the
// check set meanwhile.
StreamPtr NewEarlyConn(StreamPtr conn, std::function<Status(TimePoint read_deadline)> check);

// These keep `owner` alive for as long as the connection is.
StreamPtr NewRefConn(StreamPtr conn, std::shared_ptr<const void> owner);
PacketStreamPtr NewRefPacketConn(PacketStreamPtr conn, std::shared_ptr<const void> owner);

// Lets several tasks write, and several read, at once.
PacketStreamPtr NewThreadSafePacketConn(PacketStreamPtr conn);

// Whether a datagram from `source` comes from another address or port than `peer`. A source or a
// peer that is not an address at all can't be told apart, and is taken as the peer's.
bool FromElsewhere(const NetAddr& source, const NetAddr& peer);

// A datagram connection as a stream to one peer: each write is a datagram, and each read takes one
// from that peer, cut to the buffer.
StreamPtr NewBindPacketConn(PacketStreamPtr conn, NetAddr remote);

}  // namespace kestrune
