// Keeps a direct adapter from sending out again what it has sent itself and got back through an
// inbound. It remembers the local end of each open connection, and refuses those as sources. With
// DISABLE_LOOPBACK_DETECTOR set it does nothing. Any task may call it; connections may outlive it.
#pragma once

#include <memory>

#include "core/Corvane/constant/conn.h"

namespace kestrune::loopback {

inline constexpr ErrorCode kErrReject{"reject loopback connection"};

class Detector {
 public:
  Detector();

  // Before dialling.
  Status CheckConn(const Metadata& metadata) const;
  Status CheckPacketConn(const Metadata& metadata) const;

  // After dialling. The connection is remembered until it is closed or dropped.
  ConnPtr NewConn(ConnPtr conn) const;
  PacketConnPtr NewPacketConn(PacketConnPtr conn) const;
  // The same for plain ones, such as those to an adapter's server. A datagram socket to a server
  // may carry streams, such as QUIC's, which come with its port for their source.
  StreamPtr NewStream(StreamPtr stream) const;
  PacketStreamPtr NewPacketStream(PacketStreamPtr packets, uint16_t server_port = 0) const;
  // Before such a dial: a server that is one of the core's own ports would take each connection
  // that goes through it round again, with one more each turn. Refuses the dial for a connection
  // or a datagram that came from one of those that were remembered.
  Status CheckSource(const Context& ctx) const;

 private:
  struct Ends;
  const std::shared_ptr<Ends> ends_;  // null when switched off
};

// Marks the dials made for a connection from the metadata's source, for CheckSource.
[[nodiscard]] Context ForConnectionFrom(const Context& ctx, const Metadata& metadata);

}  // namespace kestrune::loopback
