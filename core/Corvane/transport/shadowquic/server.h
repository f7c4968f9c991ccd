// The server side of ShadowQUIC on one socket: each bidirectional stream of an accepted connection
// is a TCP stream for the engine, a UDP association whose packets go to the engine, or an
// extension request that it answers once: connection statistics, or the Brutal negotiation. The
// user that the handshake proved (WithServerJls) goes with each stream and packet.
#pragma once

#include "core/Corvane/transport/shadowquic/congestion.h"
#include "core/Corvane/transport/shadowquic/state.h"
#include "core/Corvane/transport/tuic/types.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::shadowquic {

struct ServerOption {
  tuic::Handlers handlers;
  tls::ServerConfig tls;
  quic::Config quic;
  Bandwidth bandwidth;
  bool ignore_client_bandwidth = false;
};

class Server {
 public:
  // Listens on the socket, which it takes.
  static Result<std::shared_ptr<Server>> New(ServerOption option, PacketStreamPtr socket);
  ~Server() { Close(); }

  // Until accepting fails; gives that failure.
  Status Serve();
  void Close();
  NetAddr LocalAddr() const { return listener_->LocalAddr(); }

 private:
  Server(ServerOption option, quic::ListenerPtr listener)
      : option_(std::move(option)), listener_(std::move(listener)) {}
  void HandleStream(const ConnStatePtr& conn, quic::StreamPtr stream);
  void HandleAssociation(const ConnStatePtr& conn, const AssociationPtr& association) const;
  void HandleExtension(const ConnStatePtr& conn, Stream& stream) const;

  const ServerOption option_;
  const quic::ListenerPtr listener_;
  TaskGroup tasks_;
};

}  // namespace kestrune::shadowquic
