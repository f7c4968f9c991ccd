// Our OpenVPN client against Debian's openvpn server, in namespaces of the test's own: the server's
// tun lies in the server namespace, where a real echo server is reached by routing. Certificates
// and keys are made for each run with openssl and openvpn in a temporary folder.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/transport/openvpn/client.h"
#include "core/Corvane/tunnel/dns_dialer.h"
#include "core/runtime/buffer.h"
#include "core/runtime/socket.h"
#include "core/wire/dns/message.h"
#include "tests/support/leak_check.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/netns/netns.h"
#include "tests/support/openvpn/server.h"
#include "tests/support/process.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::Must;
using test::NamespacePair;

using Case = test::OpenVPNSetup;
using Server = test::OpenVPNServer;

// The echo servers of the server namespace.
struct Targets {
  explicit Targets(const NamespacePair& pair) {
    std::thread([&] {
      pair.EnterServer();
      tcp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
      udp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
    }).join();
  }
  std::optional<test::EchoServer> tcp;
  std::optional<test::UdpEchoServer> udp;
};

ProxyPtr NewClient(const Case& setup, std::string_view extra = "") {
  return Must(adapter::ParseProxy(Must(ParseYaml(test::OpenVPNProxy(setup, extra)))));
}

// Half of the stream repeats itself, so that a server that compresses does.
Status CheckCompressibleEcho(Stream& stream, size_t size) {
  Bytes sent(size, 'k');
  const Bytes random = test::PatternBytes(size / 2, 7);
  std::copy(random.begin(), random.end(), sent.begin());
  std::thread writer([&] { (void)stream.Write(sent); });
  Bytes received(size);
  const Status read = ReadFull(stream, received);
  writer.join();
  TRY(read);
  if (received != sent) return Fail("the echo differs");
  return {};
}

class OpenVPNInterop : public testing::TestWithParam<Case> {
 protected:
  OpenVPNInterop() { pair_.EnterClient(); }
  ~OpenVPNInterop() override { pair_.Leave(); }

  NamespacePair pair_{"ovpn"};
  Targets targets_{pair_};
};

TEST_P(OpenVPNInterop, CarriesStreamsAndDatagrams) {
  const Case& setup = GetParam();
  Server server(pair_, setup);
  const ProxyPtr proxy = NewClient(setup);
  const NetAddr tcp(targets_.tcp->addr());
  const TimePoint until = After(setup.reneg_seconds > 0 ? 3 * setup.reneg_seconds * 1s : 0s);
  int rounds = 0;
  do {
    if (setup.lzo) {
      const StreamPtr stream = Must(test::DialThrough(*proxy, tcp));
      EXPECT_OK(CheckCompressibleEcho(*stream, 2 << 20));
      stream->Close();
    } else {
      EXPECT_OK(test::CheckTcp(*proxy, tcp, 4 << 20));
    }
    EXPECT_OK(test::CheckUdp(*proxy, NetAddr(targets_.udp->addr())));
    ++rounds;
  } while (!testing::Test::HasFailure() && Now() < until);
  if (setup.reneg_seconds > 0) {
    EXPECT_TRUE(Contains(server.Log(), "TLS: soft reset")) << server.Log();
  }
  proxy->Close();
}

// One row's set-up, for the tests of the link's life.
class OpenVPNLink : public testing::Test {
 protected:
  OpenVPNLink() { pair_.EnterClient(); }
  ~OpenVPNLink() override { pair_.Leave(); }

  NamespacePair pair_{"ovpn"};
  Targets targets_{pair_};
};

// A quarter of the datagrams each way, of the handshake and of the data, come twice: each is taken
// once, and streams and datagrams arrive as they were sent, under both kinds of data protection.
TEST_F(OpenVPNLink, TakesDuplicatedDatagramsOnce) {
  pair_.DuplicateUdp(25);
  for (const Case& row : {Case{}, Case{.protection = "tls-auth", .cipher = "AES-256-CBC"}}) {
    SCOPED_TRACE(row.cipher);
    Server server(pair_, row);
    const ProxyPtr proxy = NewClient(row);
    EXPECT_OK(test::CheckTcp(*proxy, NetAddr(targets_.tcp->addr()), 4 << 20));
    EXPECT_OK(test::CheckUdp(*proxy, NetAddr(targets_.udp->addr())));
    proxy->Close();
  }
}

// Datagrams lost, doubled and overtaking each other, each way, of the handshake and of the data:
// streams and datagrams arrive as they were sent, in good time, under both kinds of data
// protection, and a stream's end reaches the server, whose kernel then holds nothing of it, nor our
// client a task once it has closed. A datagram passes two filters each way, on the link and to or
// from the relay, and so is lost some four times in a hundred.
TEST_F(OpenVPNLink, CarriesEveryByteThroughALossyLink) {
  log::Subscription warnings(log::LogLevel::kWarning);
  pair_.DropUdp(2, NamespacePair::Drop::kOnArrival);
  pair_.DuplicateUdp(10);
  for (const Case& row : {Case{}, Case{.protection = "tls-auth", .cipher = "AES-256-CBC"}}) {
    SCOPED_TRACE(row.cipher);
    Server server(pair_, row);
    const test::LeakCheck leaks;
    const test::ReorderingRelay relay(pair_, test::kOpenVPNPort, {});
    const ProxyPtr proxy = NewClient(row);
    const TimePoint start = Now();
    EXPECT_OK(test::CheckTcp(*proxy, NetAddr(targets_.tcp->addr()), 4 << 20));
    EXPECT_OK(test::CheckUdp(*proxy, NetAddr(targets_.udp->addr())));
    EXPECT_LT(Now() - start, 45s);
    EXPECT_GT(relay.held(), 10);
    std::string left;
    EXPECT_TRUE(test::WaitFor(
        [&] { return (left = test::OpenTcpConnections(pair_.server())).empty(); }, 15s))
        << left;
    EXPECT_THAT(test::Drain(warnings), testing::IsEmpty());
    proxy->Close();
  }
}

// A datagram that the system refuses to send, here one in twenty that nftables drops on the way
// out each way, is lost as any other: the tunnel goes on, through the handshake and the data.
TEST_F(OpenVPNLink, TakesDatagramsThatTheSystemRefusesAsLost) {
  pair_.DropUdp(5);
  Server server(pair_, Case{});
  const ProxyPtr proxy = NewClient(Case{});
  EXPECT_OK(test::CheckTcp(*proxy, NetAddr(targets_.tcp->addr()), 1 << 20));
  EXPECT_OK(test::CheckUdp(*proxy, NetAddr(targets_.udp->addr())));
  proxy->Close();
}

// Over UDP only the silence tells that the server is gone, over TCP the connection's end.
TEST_F(OpenVPNLink, TunnelFailsWhenTheServerVanishesAndComesBackWithIt) {
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    const Case row{.proto = proto};
    Server server(pair_, row);
    const ProxyPtr proxy = NewClient(row, "ping: 1, ping-restart: 3");
    const NetAddr tcp(targets_.tcp->addr());
    EXPECT_OK(test::CheckTcp(*proxy, tcp, 1 << 20));
    const StreamPtr open = Must(test::DialThrough(*proxy, tcp));
    server.Stop();
    EXPECT_OK(test::CheckFailsWithin(*open, Now(), 8s));
    Metadata metadata;
    ASSERT_OK(metadata.SetRemoteAddr(tcp));
    EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(2s), metadata));
    server.Start();
    EXPECT_OK(test::CheckTcp(*proxy, tcp, 1 << 20));
    proxy->Close();
  }
}

// A server that stops answering, without a word, is given up after the ping-restart silence.
TEST_F(OpenVPNLink, SilenceEndsTheTunnel) {
  // The server still holds the silent session when the next one comes; see below.
  const Case row{.proto = "udp", .server_extra = "duplicate-cn\n"};
  Server server(pair_, row);
  const ProxyPtr proxy = NewClient(row, "ping: 1, ping-restart: 2");
  const NetAddr tcp(targets_.tcp->addr());
  const StreamPtr open = Must(test::DialThrough(*proxy, tcp));
  EXPECT_OK(test::CheckEcho(*open, 1 << 16));
  // Read before the silence begins: nft may take a while to return once it has.
  const TimePoint silent = Now();
  pair_.InClient({"nft",
                  "add table inet kt; add chain inet kt in { type filter hook input priority 0; "
                  "}; add rule inet kt in meta l4proto udp drop"});
  open->SetReadDeadline(After(20s));
  std::array<uint8_t, 16> buffer;
  const Result<size_t> read = open->Read(buffer);
  ASSERT_FALSE(read);
  // The tunnel's streams were cut: a relay passes a reset on, where it takes a stream closed
  // here for an orderly end.
  EXPECT_TRUE(read.error().Is(kErrConnectionReset)) << read.error().text();
  // Noticed at a tick of the watch, one to two periods after the last packet, which came just
  // before the silence began.
  EXPECT_GE(Now() - silent, 1s);
  EXPECT_LT(Now() - silent, 6s);
  pair_.InClient({"nft", "delete table inet kt"});
  EXPECT_OK(test::CheckTcp(*proxy, tcp, 1 << 20));
  proxy->Close();
}

// Names are resolved by a name server on the far side, asked through the tunnel.
TEST_F(OpenVPNLink, ResolvesNamesInsideTheTunnel) {
  dns::Initialize(tunnel::NewDNSDialer);
  std::optional<test::UdpServer> names;
  std::thread([&] {
    pair_.EnterServer();
    names.emplace(
        [](PacketStream& socket, const Packet& packet) {
          const Result<dns::Message> query = dns::Message::Parse(packet.data.view());
          if (!query) return;
          dns::Message reply = query->Reply();
          if (query->question()->type == 1) reply.AddAddress(NamespacePair::ServiceAddress(), 60);
          (void)socket.WriteTo(Must(reply.Pack()), packet.addr);
        },
        AddrPort{NamespacePair::ServiceAddress(), 53});
  }).join();
  const Case row{};
  Server server(pair_, row);
  const ProxyPtr proxy = NewClient(
      row, fmt::format("remote-dns-resolve: true, dns: [{}]", NamespacePair::ServiceAddress()));
  EXPECT_OK(test::CheckTcp(
      *proxy, NetAddr::Parse(fmt::format("echo.example.com:{}", targets_.tcp->port())).value(),
      1 << 20));
  EXPECT_GT(names->received(), 0);
  // A datagram's name as well, which the engine has the connection resolve before it sends.
  Metadata datagram{.network = NetWork::kUdp, .dst_port = targets_.udp->port()};
  datagram.host = "echo.example.com";
  const PacketConnPtr packets =
      Must(proxy->ListenPacketContext(Context().WithTimeout(10s), datagram));
  Metadata named{.network = NetWork::kUdp, .dst_port = targets_.udp->port()};
  named.host = "echo.example.com";
  EXPECT_OK(packets->ResolveUDP(Context().WithTimeout(5s), named));
  EXPECT_EQ(named.dst_ip, NamespacePair::ServiceAddress());
  packets->Close();
  proxy->Close();
}

// More options than one message holds come in several, which the client joins.
TEST_F(OpenVPNLink, TakesAPushInSeveralMessages) {
  std::string routes;
  for (int i = 0; i < 200; ++i)
    routes += fmt::format("push \"route 10.77.{}.0 255.255.255.0\"\n", i);
  const Case row{.server_extra = routes};
  Server server(pair_, row);
  const auto config = std::make_shared<openvpn::ClientConfig>(test::OpenVPNClientConfig(row));
  const StreamPtr conn = Must(ConnectUdp({NamespacePair::ServerLinkAddress(), test::kOpenVPNPort}));
  const openvpn::ClientPtr client =
      Must(openvpn::Client::New(config, openvpn::NewDatagramPacketIO(conn)));
  const openvpn::PushReply reply = Must(client->Handshake(Context().WithTimeout(20s)));
  EXPECT_TRUE(Contains(reply.raw, "push-continuation 2"));
  EXPECT_EQ(reply.routes.size(), 200);
  ASSERT_EQ(reply.prefixes.size(), 1);
  EXPECT_EQ(reply.prefixes[0].ToString(), "10.8.0.2/24");
  client->Close();
}

// Each new key retires every key but the one that it replaces, which the server may still send with
// while the new one settles in.
TEST_F(OpenVPNLink, ANewKeyRetiresTheOlderOnes) {
  const Case row{.reneg_seconds = 2};
  Server server(pair_, row);
  const auto config = std::make_shared<openvpn::ClientConfig>(test::OpenVPNClientConfig(row));
  const StreamPtr conn = Must(ConnectUdp({NamespacePair::ServerLinkAddress(), test::kOpenVPNPort}));
  const openvpn::ClientPtr client =
      Must(openvpn::Client::New(config, openvpn::NewDatagramPacketIO(conn)));
  Must(client->Handshake(Context().WithTimeout(20s)));
  EXPECT_EQ(client->held_keys(), 1);
  const TimePoint until = After(30s);
  while (client->renegotiations() < 3 && Now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_GE(client->renegotiations(), 3) << server.Log();
  EXPECT_EQ(client->held_keys(), 2);
  client->Close();
}

// The key that a new one replaces opens what the server still sends with it for the transition
// window, as the server sends with it no longer, and then goes.
TEST_F(OpenVPNLink, TheReplacedKeyGoesAfterTheTransitionWindow) {
  const Case row{.reneg_seconds = 6};
  Server server(pair_, row);
  auto config = std::make_shared<openvpn::ClientConfig>(test::OpenVPNClientConfig(row));
  config->transition_window = 1s;
  const StreamPtr conn = Must(ConnectUdp({NamespacePair::ServerLinkAddress(), test::kOpenVPNPort}));
  const openvpn::ClientPtr client =
      Must(openvpn::Client::New(config, openvpn::NewDatagramPacketIO(conn)));
  Must(client->Handshake(Context().WithTimeout(20s)));
  const TimePoint until = After(30s);
  while (client->renegotiations() < 1 && Now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GE(client->renegotiations(), 1) << server.Log();
  EXPECT_EQ(client->held_keys(), 2);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(client->held_keys(), 1);
  client->Close();
}

// A refusal ends the handshake when it comes, not at the deadline.
TEST_F(OpenVPNLink, RefusedLoginFailsAtOnce) {
  const Case row{.server_extra = "script-security 2\nauth-user-pass-verify /bin/false via-env\n"};
  Server server(pair_, row);
  const ProxyPtr proxy = NewClient(row, "username: someone, password: wrong");
  Metadata metadata;
  ASSERT_OK(metadata.SetRemoteAddr(NetAddr(targets_.tcp->addr())));
  const TimePoint start = Now();
  const Result<ConnPtr> conn = proxy->DialContext(Context().WithTimeout(20s), metadata);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Contains(conn.error().text(), "openvpn server refused authentication: AUTH_FAILED"))
      << conn.error().text();
  EXPECT_LT(Now() - start, 10s);
}

TEST_F(OpenVPNLink, FiftyReconnectsLeaveNothingBehind) {
  // Each client goes without a word, so the server still holds its session when the next one
  // comes with the same certificate; without duplicate-cn it drops the old session then, and now
  // and again pushes the new one a peer id that it no longer answers to.
  const Case row{.proto = "udp", .server_extra = "duplicate-cn\n"};
  Server server(pair_, row);
  const test::LeakCheck leaks;
  const size_t buffers = Buffer::CountInUse();
  for (int i = 0; i < 50 && !testing::Test::HasFailure(); ++i) {
    // Now and then, on a busy machine, the server leaves one handshake of the fifty unanswered;
    // what is measured here is what the reconnects leave behind, so that round is tried again.
    Status carried = Fail("not tried");
    for (int attempt = 0; attempt < 2 && !carried; ++attempt) {
      const ProxyPtr proxy = NewClient(row);
      carried = test::CheckTcp(*proxy, NetAddr(targets_.tcp->addr()), 64 << 10);
      proxy->Close();
    }
    EXPECT_OK(carried);
  }
  EXPECT_TRUE(test::WaitFor([&] { return Buffer::CountInUse() <= buffers; }))
      << Buffer::CountInUse() << " buffers, " << buffers << " before";
}

std::vector<Case> Setups() {
  std::vector<Case> rows;
  for (const char* proto : {"udp", "tcp"}) {
    for (const char* protection : {"tls-auth", "tls-crypt", "tls-crypt-v2"}) {
      rows.push_back({.proto = proto, .protection = protection});
    }
    rows.push_back({.proto = proto, .lzo = true});
    rows.push_back({.proto = proto, .reneg_seconds = 4});
  }
  for (const char* cipher : {"AES-128-GCM", "AES-192-GCM", "CHACHA20-POLY1305", "AES-128-CBC",
                             "AES-192-CBC", "AES-256-CBC"}) {
    rows.push_back({.cipher = cipher});
  }
  rows.push_back({.protection = "tls-auth", .cipher = "AES-256-CBC", .auth = "SHA1"});
  rows.push_back({.protection = "tls-auth", .cipher = "AES-128-CBC", .auth = "SHA512"});
  return rows;
}

std::string RowName(const testing::TestParamInfo<Case>& row) {
  const Case& s = row.param;
  return ReplaceAll(fmt::format("{}_{}_{}_{}{}{}", s.proto, s.protection, s.cipher, s.auth,
                                s.lzo ? "_lzo" : "", s.reneg_seconds > 0 ? "_rekey" : ""),
                    "-", "_");
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenVPNInterop, testing::ValuesIn(Setups()), RowName);

}  // namespace
}  // namespace kestrune
