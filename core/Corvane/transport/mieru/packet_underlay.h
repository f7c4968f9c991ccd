// Sessions over UDP: each datagram is one segment, under a nonce of its own, and each session makes
// its segments reliable itself, with sequence numbers and cumulative acknowledgements. It sends as
// far as a CUBIC congestion window and the peer's window allow, and resends a segment after a
// time-out reckoned from the measured round trip, 1.5 times longer at each sending, or after three
// acknowledgements that name it. A session fails after 20 sendings of one segment that the peer
// had room for. It takes no more than the window that it tells the peer, and leaves what goes
// beyond it unacknowledged, to come again.
#pragma once

#include <functional>

#include "core/Corvane/transport/mieru/underlay.h"

namespace kestrune::mieru {

inline constexpr size_t kDefaultMtu = 1400;
// The most that one datagram from a peer may hold.
inline constexpr size_t kMaxDatagram = 1500;

// `socket` gives and takes one datagram per read and write, all to and from the server.
mux::SessionPtr NewClientPacketUnderlay(StreamPtr socket, const User& user);

// The server's side of one client address. Datagrams from that address go in through Deliver.
class PacketPeer {
 public:
  using Writer = std::function<Status(ByteView datagram)>;

  // Authenticates the first datagram of a client address as AcceptUnderlay does. Every datagram
  // that opens a session, this first one among them, is checked against `replays`.
  static Result<std::shared_ptr<PacketPeer>> Accept(ByteView first, std::span<const User> users,
                                                    bool hint_mandatory,
                                                    const std::shared_ptr<ReplayCache>& replays,
                                                    NetAddr local, NetAddr remote, Writer write);

  // Never waits: a datagram that finds the queue full is dropped, and resent by its sender.
  void Deliver(ByteView datagram);
  const mux::SessionPtr& session() const { return session_; }
  const std::string& user() const { return user_; }

 private:
  class Socket;

  std::shared_ptr<Socket> socket_;
  mux::SessionPtr session_;
  std::string user_;
};
using PacketPeerPtr = std::shared_ptr<PacketPeer>;

}  // namespace kestrune::mieru
