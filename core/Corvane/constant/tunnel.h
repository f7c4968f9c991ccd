// The dispatcher as inbounds see it, and the datagrams that they hand to it.
#pragma once

#include "core/Corvane/constant/metadata.h"
#include "core/runtime/stream.h"

namespace kestrune {

class NatTable;
class Proxy;

// One reply of a batch.
struct Reply {
  ByteView payload;
  NetAddr from;
};

// The way back to a UDP client. Any task may call it.
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  // Sends one reply that appears to come from `from`.
  virtual Status WriteBack(ByteView payload, const NetAddr& from) = 0;
  // Each in order, in one call to the system where the way back can. One that fails is lost alone,
  // the rest still go, and the first failure is the result.
  virtual Status WriteBackBatch(std::span<const Reply> replies);
  // Whether each reply goes out as a datagram of its own, which the system may refuse for its
  // address alone and leave the way back as it was. A stream's failure is the end of it.
  virtual bool SendsDatagrams() const { return false; }
};
using WriteBackerPtr = std::shared_ptr<WriteBacker>;

// One datagram that an inbound received.
class UDPPacket : public WriteBacker {
 public:
  virtual ByteView Data() const = 0;
  // Releases the payload early. The packet still serves for replies.
  virtual void Drop() = 0;
  // The client's address. Packets whose addresses read the same are one session.
  virtual NetAddr LocalAddr() const = 0;
  // Where the inbound received it; none if it cannot tell.
  virtual NetAddr InAddr() const { return {}; }
  // Ends when the inbound that received it has gone, and with it every way back to its client, as
  // a TUN stack's do when it closes: the session that the packet began ends then, rather than keep
  // its outbound socket for replies that nobody can take. Never, where the inbound can't tell.
  virtual Context Lifetime() const { return {}; }
  // How long the inbound keeps the flow that the packet belongs to once it has been silent both
  // ways, as a TUN stack's UDP time-out says: the session that the packet began ends then too,
  // where that is sooner than the dispatcher's own time-out. Zero, where the inbound keeps no time.
  virtual Duration IdleTimeout() const { return {}; }
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// It outlives every listener, connection and adapter, so they hold it by reference.
class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // Routes and relays on the caller's task, and closes the connection in every outcome.
  virtual void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) = 0;
  // Never waits: it queues the packet or drops it.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;

  // Both are null in a tunnel that does not route by itself.
  virtual kestrune::NatTable* NatTable() { return nullptr; }
  virtual std::shared_ptr<Proxy> FindProxy(std::string_view /*name*/) { return nullptr; }
};

}  // namespace kestrune
