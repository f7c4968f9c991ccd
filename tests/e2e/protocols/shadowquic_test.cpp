// Our ShadowQUIC proxy against our ShadowQUIC server, whose handshake knows its users by JLS.
#include "core/Corvane/transport/shadowquic/jls.h"
#include "core/Corvane/transport/shadowquic/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

class ShadowQuicServer {
 public:
  ShadowQuicServer() {
    shadowquic::ServerOption option;
    tls::ServerConfig tls = TestAuthority().ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    option.tls = shadowquic::WithServerJls(std::move(tls), {{"bob", "other"}, {"alice", "secret"}});
    option.quic.datagrams = true;
    option.quic.allow_0rtt = true;
    option.bandwidth = {.congestion_controller = "bbr", .receive_bps = 50'000'000};
    option.handlers.tcp = [this](StreamPtr conn, const NetAddr&, const std::string& user) {
      Note(user);
      (void)Spawn([conn = std::move(conn)] {
        Echo(conn);
        conn->Close();
      });
    };
    option.handlers.udp = [this](tuic::RelayedPacket packet) {
      Note(packet.user);
      (void)Spawn([packet = std::move(packet)] {
        (void)packet.replies->WriteBack(packet.payload, packet.target);
      });
    };
    server_ = Must(shadowquic::Server::New(std::move(option), Must(ListenUdp(Loopback()))));
    (void)Spawn([server = server_] { (void)server->Serve(); });
  }
  ~ShadowQuicServer() { server_->Close(); }

  uint16_t port() const { return server_->LocalAddr().port(); }
  std::vector<std::string> users() const {
    const std::lock_guard lock(mutex_);
    return users_;
  }

 private:
  void Note(const std::string& user) {
    const std::lock_guard lock(mutex_);
    users_.push_back(user);
  }

  std::shared_ptr<shadowquic::Server> server_;
  mutable std::mutex mutex_;
  std::vector<std::string> users_;
};

TEST(ShadowQuicPair, CarriesStreamsAndDatagramsForAProvenUser) {
  const LeakCheck leaks;
  const ShadowQuicServer server;
  const NetAddr target = Must(NetAddr::Parse("192.0.2.1:53"));
  for (const std::string_view keys :
       {"", "udp-over-stream: true", "up: 100 Mbps, down: 50 Mbps, congestion-controller: cubic",
        "zero-rtt: true, quic-versions: [v2, v1]"}) {
    const ProxyPtr proxy = Must(NewProxy(
        server.port(),
        fmt::format("type: shadowquic, username: alice, password: secret, sni: localhost{}{}",
                    keys.empty() ? "" : ", ", keys)));
    EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1 << 20)) << keys;
    EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000)) << keys;
    EXPECT_OK(CheckUdp(*proxy, target, 1000)) << keys;
  }
  EXPECT_THAT(server.users(), testing::Each(std::string("alice")));
}

TEST(ShadowQuicPair, AServerThatKnowsNoSuchUserIsNoServer) {
  const ShadowQuicServer server;
  const ProxyPtr proxy = Must(NewProxy(
      server.port(), "type: shadowquic, username: alice, password: wrong, sni: localhost"));
  EXPECT_FALSE(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000));
  EXPECT_TRUE(server.users().empty());
  EXPECT_THAT(ErrorText(NewProxy(1, "type: shadowquic, quic-versions: [v3]")),
              testing::HasSubstr(R"(unsupported QUIC version "v3")"));
}

}  // namespace
}  // namespace kestrune::test
