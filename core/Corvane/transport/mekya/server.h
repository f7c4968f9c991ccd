// The server end of mekya: an HTTP handler that hands the datagrams of each request's body to the
// session that the request names, and streams back in its response the datagrams that wait for
// that session; and the datagram socket, beneath an mKCP listener, on which each session is a peer.
#pragma once

#include "core/Corvane/transport/mekya/config.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/server.h"

namespace kestrune::mekya {

// Any task may call it. Close ends the sessions and the socket.
class Server {
 public:
  // A request whose body has not come whole within `body_timeout` is refused.
  explicit Server(const Config& config, Duration body_timeout = 240s);
  ~Server() { Close(); }

  void Serve(http::Exchange& exchange);
  // For an mKCP listener.
  PacketStreamPtr packets() const { return packets_; }
  // The connection of the request that opened the session that `peer` of the socket names.
  struct Peer {
    NetAddr local;
    NetAddr remote;
  };
  Peer PeerOf(const NetAddr& peer) const;
  void Close();

  struct Sessions;

 private:
  const Config config_;
  const Duration body_timeout_;
  const std::shared_ptr<Sessions> sessions_;
  const PacketStreamPtr packets_;
  TaskGroup sweeper_;  // lets idle sessions go while no new one comes; owns what it touches
};

}  // namespace kestrune::mekya
