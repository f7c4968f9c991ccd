// Our Hysteria 2 server over a socket of the test's own, with a certificate for "localhost" from
// the authority given, serving until it is destroyed.
#pragma once

#include "core/Corvane/transport/hysteria2/server.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {

class Hysteria2Server {
 public:
  // Datagrams on, as a Hysteria 2 server has them.
  static quic::Config Datagrams() {
    quic::Config config;
    config.datagrams = true;
    return config;
  }

  Hysteria2Server(PacketStreamPtr socket, const TestAuthority& authority,
                  hysteria2::ServerOptions options, const quic::Config& config = Datagrams());
  ~Hysteria2Server();
  Hysteria2Server(const Hysteria2Server&) = delete;
  Hysteria2Server& operator=(const Hysteria2Server&) = delete;

  NetAddr LocalAddr() const { return listener_->LocalAddr(); }

 private:
  const hysteria2::ServerOptions options_;
  quic::ListenerPtr listener_;
  TaskGroup tasks_;
};

}  // namespace kestrune::test
