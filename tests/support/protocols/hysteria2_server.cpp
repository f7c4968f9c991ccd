#include "tests/support/protocols/hysteria2_server.h"

#include "tests/support/result_matchers.h"

namespace kestrune::test {

Hysteria2Server::Hysteria2Server(PacketStreamPtr socket, const TestAuthority& authority,
                                 hysteria2::ServerOptions options, const quic::Config& config)
    : options_(std::move(options)) {
  tls::ServerConfig tls = authority.ServerConfig({"localhost"});
  tls.alpn = {"h3"};
  listener_ = Must(quic::Listen(std::move(socket), tls, config));
  tasks_.Spawn([this] { hysteria2::ServeListener(*listener_, options_, tasks_.context()); });
}

Hysteria2Server::~Hysteria2Server() {
  listener_->Close();
  tasks_.Close();
}

}  // namespace kestrune::test
