// Our ShadowQUIC proxy against our ShadowQUIC server, whose handshake knows its users by JLS, and
// a plain QUIC client against that server, which must find the site behind it.
#include "core/Corvane/transport/shadowquic/jls.h"
#include "core/Corvane/transport/shadowquic/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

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

// A QUIC site under an authority of its own that echoes every stream: the one that a ShadowQUIC
// server stands in front of.
class QuicSite {
 public:
  QuicSite() {
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    listener_ = Must(quic::Listen(Must(ListenUdp(Loopback())), tls, {}));
    tasks_.Spawn([this] {
      Result<quic::ConnectionPtr> accepted;
      while ((accepted = listener_->Accept(tasks_.context()))) {
        ++visits_;
        tasks_.Spawn([this, connection = *accepted] {
          Result<quic::StreamPtr> stream;
          while ((stream = connection->AcceptStream(connection->context()))) {
            tasks_.Spawn([stream = *stream] { Echo(stream); });
          }
        });
      }
    });
  }
  ~QuicSite() {
    listener_->Close();
    tasks_.Close();
  }

  const TestAuthority& authority() const { return authority_; }
  uint16_t port() const { return listener_->LocalAddr().port(); }
  int visits() const { return visits_; }

 private:
  const TestAuthority authority_;
  quic::ListenerPtr listener_;
  std::atomic<int> visits_ = 0;
  TaskGroup tasks_;
};

std::string ServerKeys(const QuicSite& site) {
  return fmt::format(
      "type: shadowquic, jls-upstream: {{addr: '127.0.0.1:{}'}}, "
      "users: [{{username: bob, password: other}}, {{username: alice, password: secret}}]",
      site.port());
}

TEST(ShadowQuicServer, CarriesMegabytesForItsUsersAndSaysWhoseTheyAre) {
  const LeakCheck leaks;
  const QuicSite site;
  const EchoInbound inbound(ServerKeys(site));
  const NetAddr target = Must(NetAddr::Parse("192.0.2.1:53"));
  for (const std::string_view keys : {"", ", udp-over-stream: true"}) {
    const ProxyPtr proxy = Must(NewProxy(
        inbound.port(),
        fmt::format("type: shadowquic, username: alice, password: secret, sni: localhost{}",
                    keys)));
    EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 8 << 20)) << keys;
    EXPECT_OK(CheckUdp(*proxy, target, 1000)) << keys;
  }
  const std::vector<Metadata> seen = inbound.Seen();
  EXPECT_GE(seen.size(), 4u);
  for (const Metadata& one : seen) {
    EXPECT_EQ(one.type, InboundType::kShadowQuic);
    EXPECT_EQ(one.in_name, "in");
    EXPECT_EQ(one.in_user, "alice");
  }
  EXPECT_EQ(site.visits(), 0);
}

TEST(ShadowQuicServer, AStrangerFindsTheSiteBehindItAndOpensNothing) {
  const QuicSite site;
  const EchoInbound inbound(ServerKeys(site));
  // A plain QUIC client is answered by the site, which it knows by its certificate.
  tls::ClientConfig tls = site.authority().ClientConfig("localhost");
  tls.alpn = {"h3"};
  const quic::ConnectionPtr prober =
      Must(quic::Dial(Context().WithTimeout(kPatience), Must(ListenUdp(Loopback())),
                      Loopback(inbound.port()), tls, {}));
  const quic::StreamPtr stream = Must(prober->OpenStream());
  ASSERT_OK(stream->Write(AsBytes("who are you")));
  stream->SetReadDeadline(After(kPatience));
  EXPECT_EQ(AsText(Must(ReadBytes(*stream, 11))), "who are you");
  EXPECT_EQ(site.visits(), 1);
  prober->CloseWithError(0, "");

  // So is a client with the wrong password, whose handshake then fails on the site's certificate.
  const ProxyPtr wrong = Must(NewProxy(
      inbound.port(), "type: shadowquic, username: alice, password: wrong, sni: localhost"));
  EXPECT_FALSE(CheckTcp(*wrong, NetAddr::FromHost("example.com", 443), 1000));
  EXPECT_TRUE(inbound.Seen().empty());
}

TEST(ShadowQuicServer, RefusesToStartWithoutAnUpstream) {
  EXPECT_THAT(EchoInbound::Refusal("type: shadowquic, jls-upstream: {addr: '  '}"),
              testing::HasSubstr("shadowquic: jls-upstream.addr is required"));
  EXPECT_THAT(EchoInbound::Refusal("type: shadowquic"), testing::HasSubstr("jls-upstream"));
}

}  // namespace
}  // namespace kestrune::test
