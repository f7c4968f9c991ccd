// The TUIC server front: it accepts QUIC connections on one socket, puts the configured congestion
// controller on each, and hands every stream and datagram to the handler of the version that its
// first byte names. A connection that has not authenticated within the time-out is closed.
#pragma once

#include <map>

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/tuic/types.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::tuic {

// Of each kind, the most streams that a client may open before it has authenticated; the server
// closes those beyond at once.
inline constexpr size_t kStreamsBeforeAuthentication = 1024;

struct ServerOption {
  Handlers handlers;
  tls::ServerConfig tls;
  quic::Config quic;
  std::vector<std::array<uint8_t, 32>> tokens;  // version 4 is served when there are some
  std::map<UUID, std::string> users;            // and version 5 likewise
  std::string congestion_controller;
  Duration authentication_timeout = std::chrono::seconds(1);
  size_t max_udp_relay_packet_size = 1500;
  int cwnd = 0;
  std::string bbr_profile;
};

class Server {
 public:
  // Listens on the socket, which it takes.
  static Result<std::shared_ptr<Server>> New(ServerOption option, PacketStreamPtr socket);
  ~Server();

  // Until accepting fails; gives that failure.
  Status Serve();
  // Ends the listener and every connection it made.
  void Close();
  NetAddr LocalAddr() const { return listener_->LocalAddr(); }

 private:
  struct Versions;
  Server(quic::ListenerPtr listener, std::shared_ptr<const Versions> versions);
  void HandleConnection(const quic::ConnectionPtr& connection);

  const quic::ListenerPtr listener_;
  const std::shared_ptr<const Versions> versions_;
  TaskGroup tasks_;
};

}  // namespace kestrune::tuic
