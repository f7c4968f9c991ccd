// Our WireGuard client against Debian's wireguard-go. The server's device sits in a namespace of
// the test's own and routes to echo servers there; our client runs in the other namespace and
// reaches it over the veth pair between them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/outbound/wireguard.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/config/name_servers.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/tunnel/dns_dialer.h"
#include "core/runtime/socket.h"
#include "core/wire/dns/message.h"
#include "core/wire/wireguard/noise.h"
#include "platform/random.h"
#include "tests/support/leak_check.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/netns/netns.h"
#include "tests/support/process.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"
#include "tests/support/wireguard/wireguard_go.h"

namespace kestrune::test {
namespace {

using wireguard::GeneratePrivateKey;
using wireguard::PublicKeyOf;

// Both ports lie below the ephemeral range (32768 to 60999), where the fixture's UDP services,
// bound to port 0 in the server's namespace, could take one first.
constexpr uint16_t kServerPort = 31820;
constexpr uint16_t kMovedServerPort = 31999;
const char kServerTunnel[] = "192.0.2.1";
const char kClientTunnel[] = "192.0.2.2";
// The server's services on IPv6, which it reaches through the tunnel from fd77::2.
const char kService6[] = "fd00:db8::88";
// An initiation in an IPv4 datagram: 148 bytes and the IP and UDP headers.
constexpr int kInitiationLength = 148 + 28;

std::string Base64Key(const wireguard::Key& key) { return Base64Encode(key); }

// Timings short enough that a test sees rekeying and time-outs within seconds.
wireguard::Timings ShortTimings() {
  return {.rekey_after_time = 2s,
          .reject_after_time = 4s,
          .rekey_timeout = 1s,
          .keepalive_timeout = 1s,
          .max_handshake_retries = 30,
          .jitter = 100ms};
}

class WireGuardGo : public testing::Test {
 protected:
  WireGuardGo() {
    pair_.EnterClient();
    pair_.InServer({"ip", "address", "add", kService6 + std::string("/128"), "dev", "lo", "nodad"});
    std::thread([&] {
      pair_.EnterServer();
      tcp6_.emplace(AddrPort{*IpAddr::Parse(kService6), 0});
      udp6_.emplace(AddrPort{*IpAddr::Parse(kService6), 0});
      tcp_.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
      udp_.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
      // Knows one name, which only the tunnel reaches it for.
      dns_.emplace(
          [](PacketStream& socket, const Packet& packet) {
            const Result<dns::Message> query = dns::Message::Parse(packet.data);
            if (!query) return;
            dns::Message reply = query->Reply();
            if (query->question()->Host() == "echo.test" &&
                query->question()->type == dns::kTypeA) {
              reply.AddAddress(NamespacePair::ServiceAddress(), 60);
            }
            (void)socket.WriteTo(*reply.Pack(), packet.addr);
          },
          AddrPort{NamespacePair::ServiceAddress(), 0});
    }).join();
  }
  ~WireGuardGo() override { outbound::SetWireGuardTimingsForTesting(std::nullopt); }

  // Starts wireguard-go in the server's namespace, keeping the client alive every second so that
  // it follows a port change.
  void StartServer(uint16_t port = kServerPort) {
    server_.emplace(pair_.server(), fmt::format("ktwg{}", getpid() % 100000),
                    fmt::format("[Interface]\nPrivateKey = {}\nListenPort = {}\n[Peer]\n"
                                "PublicKey = {}\nAllowedIPs = {}/32, fd77::2/128\n"
                                "PersistentKeepalive = 1\n",
                                Base64Key(server_key_), port, Base64Key(PublicKeyOf(client_key_)),
                                kClientTunnel),
                    std::vector<std::string>{std::string(kServerTunnel) + "/24", "fd77::1/64"});
  }

  void StopServer() { server_.reset(); }

  ProxyPtr Client(std::string_view extra = "") const {
    return Must(adapter::ParseProxy(Must(ParseYaml(
        fmt::format("{{name: wg, type: wireguard, server: {}, port: {}, ip: {}, private-key: '{}', "
                    "public-key: '{}', udp: true, mtu: 1420{}}}",
                    NamespacePair::ServerLinkAddress().ToString(), kServerPort, kClientTunnel,
                    Base64Key(client_key_), Base64Key(PublicKeyOf(server_key_)), extra)))));
  }

  NetAddr TcpTarget() const { return tcp_->addr(); }
  NetAddr UdpTarget() const { return udp_->addr(); }

  // Counts the initiations that leave the client, and loses the first `drop` of them on the way
  // into the server.
  void WatchInitiations(int drop) const {
    pair_.InClient({"nft", fmt::format(R"(table inet kt {{
  counter initiations {{}}
  chain out {{
    type filter hook output priority 0;
    udp dport {} ip length {} counter name initiations
  }}
}})",
                                       kServerPort, kInitiationLength)});
    if (drop == 0) return;
    pair_.InServer({"nft", fmt::format(R"(table inet kt {{
  counter lost {{}}
  chain in {{
    type filter hook prerouting priority 0;
    udp dport {} ip length {} quota until {} bytes counter name lost drop
  }}
}})",
                                       kServerPort, kInitiationLength, drop * kInitiationLength)});
  }
  int Initiations() const {
    return Count(pair_.InClient({"nft", "list", "counter", "inet", "kt", "initiations"}));
  }
  int LostInitiations() const {
    return Count(pair_.InServer({"nft", "list", "counter", "inet", "kt", "lost"}));
  }
  static int Count(const std::string& listing) {
    const size_t at = listing.find("packets ");
    return at == std::string::npos ? -1 : std::stoi(listing.substr(at + 8));
  }

  NamespacePair pair_{"wg"};
  std::optional<EchoServer> tcp_;
  std::optional<UdpEchoServer> udp_;
  std::optional<UdpServer> dns_;
  std::optional<EchoServer> tcp6_;
  std::optional<UdpEchoServer> udp6_;
  const wireguard::Key server_key_ = GeneratePrivateKey();
  const wireguard::Key client_key_ = GeneratePrivateKey();
  std::optional<WireGuardGoDevice> server_;
};

TEST_F(WireGuardGo, CarriesMegabytesOverTcpAndDatagrams) {
  StartServer();
  const ProxyPtr proxy = Client();
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 16 << 20));
  EXPECT_OK(CheckUdp(*proxy, UdpTarget(), 1300));
  // Several streams at once share the session.
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([&] { EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 2 << 20)); });
  }
  for (std::thread& stream : streams) stream.join();
  const std::string transfer = server_->Wg({"show", "transfer"});
  EXPECT_THAT(transfer, testing::HasSubstr(Base64Key(PublicKeyOf(client_key_))));
  proxy->Close();
}

// A quarter of the datagrams each way, the handshake's among them, come twice: each is taken once,
// and a stream and datagrams arrive as they were sent.
TEST_F(WireGuardGo, TakesDuplicatedDatagramsOnce) {
  pair_.DuplicateUdp(25);
  StartServer();
  const ProxyPtr proxy = Client();
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 8 << 20));
  EXPECT_OK(CheckUdp(*proxy, UdpTarget(), 1300));
  proxy->Close();
}

// Datagrams lost, doubled and overtaking each other, each way and the handshake's among them: a
// stream of megabytes and datagrams arrive as they were sent, in good time, and the stream's end
// reaches the server, whose kernel then holds nothing of it, nor our client a task once it has
// closed. A datagram passes two filters each way, on the link and to or from the relay, and so is
// lost some four times in a hundred.
TEST_F(WireGuardGo, CarriesEveryByteThroughALossyLink) {
  log::Subscription warnings(log::LogLevel::kWarning);
  pair_.DropUdp(2, NamespacePair::Drop::kOnArrival);
  pair_.DuplicateUdp(10);
  StartServer();
  const LeakCheck leaks;
  const ReorderingRelay relay(pair_, kServerPort, {});
  const ProxyPtr proxy = Client();
  const TimePoint start = Now();
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 4 << 20));
  EXPECT_OK(CheckUdp(*proxy, UdpTarget(), 1300));
  ExpectALossyRunEndedCleanly(
      relay, start, 45s, [&] { return OpenTcpConnections(pair_.server()); }, warnings);
  proxy->Close();
}

TEST_F(WireGuardGo, CarriesIpv6InsideTheTunnel) {
  StartServer();
  const ProxyPtr proxy = Client(", ipv6: 'fd77::2'");
  EXPECT_OK(CheckTcp(*proxy, tcp6_->addr(), 4 << 20));
  EXPECT_OK(CheckUdp(*proxy, udp6_->addr(), 1200));
  // IPv4 still goes the same way.
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  proxy->Close();
}

TEST_F(WireGuardGo, RekeysUnderLoadWithShortTimers) {
  outbound::SetWireGuardTimingsForTesting(ShortTimings());
  WatchInitiations(0);
  StartServer();
  const ProxyPtr proxy = Client();
  const StreamPtr stream = Must(DialThrough(*proxy, TcpTarget()));
  const TimePoint until = After(7s);
  size_t moved = 0;
  while (Now() < until) {
    ASSERT_OK(CheckEcho(*stream, 256 << 10)) << "after " << moved << " bytes";
    moved += 256 << 10;
  }
  stream->Close();
  // One handshake at the start and one for every two seconds of traffic.
  EXPECT_GE(Initiations(), 3);
  EXPECT_GT(moved, size_t(1) << 20);
  proxy->Close();
}

TEST_F(WireGuardGo, ResendsALostInitiation) {
  outbound::SetWireGuardTimingsForTesting(ShortTimings());
  WatchInitiations(1);
  StartServer();
  const ProxyPtr proxy = Client();
  const TimePoint start = Now();
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  EXPECT_GE(Now() - start, 1s) << "the first initiation was not dropped";
  EXPECT_EQ(LostInitiations(), 1);
  EXPECT_GE(Initiations(), 2);
  proxy->Close();
}

// A server under load answers an initiation with a cookie, and takes the next only when its mac2 is
// made with that cookie. Bursts of initiations that are keyed for the server, but come from no
// peer that it knows, fill its queue of handshakes, which one thread works through; between them
// there is room for ours.
TEST_F(WireGuardGo, ConnectsToAServerUnderLoad) {
  outbound::SetWireGuardTimingsForTesting(ShortTimings());
  setenv("GOMAXPROCS", "1", 1);
  StartServer();
  unsetenv("GOMAXPROCS");
  // What passes between the server and our client, apart from the flood's two ports.
  constexpr uint16_t kFloodPorts[] = {31001, 31002};
  pair_.InClient({"nft", fmt::format(R"(table inet kc {{
  counter initiations {{}}
  counter cookies {{}}
  chain out {{
    type filter hook output priority 0;
    udp sport != {{ {1}, {2} }} udp dport {0} ip length {3} counter name initiations
  }}
  chain in {{
    type filter hook input priority 0;
    udp dport != {{ {1}, {2} }} udp sport {0} ip length {4} counter name cookies
  }}
}})",
                                     kServerPort, kFloodPorts[0], kFloodPorts[1], kInitiationLength,
                                     64 + 28)});
  const auto counted = [&](std::string_view name) {
    return Count(pair_.InClient({"nft", "list", "counter", "inet", "kc", std::string(name)}));
  };
  const wireguard::Key mac1_key = wireguard::Hash({AsBytes("mac1----"), PublicKeyOf(server_key_)});
  const AddrPort server{NamespacePair::ServerLinkAddress(), kServerPort};
  std::atomic<bool> flooding = true;
  std::vector<std::thread> flood;
  for (const uint16_t port : kFloodPorts) {
    flood.emplace_back([&, port] {
      const PacketStreamPtr socket = Must(ListenUdp({IpAddr::V4(0, 0, 0, 0), port}));
      Bytes initiation(wireguard::kInitiationSize);
      while (flooding) {
        for (int i = 0; i < 1000; ++i) {
          platform::FillRandom(MutableBytes(initiation).first(116));
          StoreLittleEndian<uint32_t>(initiation, wireguard::kInitiation);
          wireguard::WriteMacs(initiation, mac1_key, std::nullopt);
          (void)socket->WriteTo(initiation, server);
        }
        Sleep(200ms);
      }
    });
  }
  Sleep(500ms);
  const ProxyPtr proxy = Client();
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  flooding = false;
  for (std::thread& thread : flood) thread.join();
  EXPECT_GE(counted("cookies"), 1) << "the server was never under load";
  EXPECT_GE(counted("initiations"), 2);
  proxy->Close();
}

TEST_F(WireGuardGo, FollowsTheServerToAnotherPort) {
  StartServer();
  const ProxyPtr proxy = Client();
  ASSERT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  server_->Wg({"set", "listen-port", std::to_string(kMovedServerPort)});
  // The server's keepalives now come from the new port, and our end answers there.
  Sleep(2500ms);
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  EXPECT_OK(CheckUdp(*proxy, UdpTarget()));
  const std::string endpoints = server_->Wg({"show", "endpoints"});
  EXPECT_THAT(endpoints, testing::HasSubstr("198.51.100.1:"));
  proxy->Close();
}

TEST_F(WireGuardGo, FailsWhileTheServerIsGoneAndRecoversWhenItReturns) {
  outbound::SetWireGuardTimingsForTesting(ShortTimings());
  StartServer();
  const ProxyPtr proxy = Client();
  ASSERT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  StopServer();
  Metadata metadata{
      .network = NetWork::kTcp, .dst_ip = TcpTarget().ip(), .dst_port = TcpTarget().port()};
  const TimePoint start = Now();
  EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(2s), metadata));
  EXPECT_LT(Now() - start, 3s);
  StartServer();
  // A new session once the old one is found dead: within a few of the short timers.
  EXPECT_TRUE(WaitFor([&] { return CheckTcp(*proxy, TcpTarget(), 64 << 10).has_value(); }, 20s));
  EXPECT_OK(CheckTcp(*proxy, TcpTarget(), 1 << 20));
  proxy->Close();
}

TEST_F(WireGuardGo, ResolvesNamesThroughTheTunnel) {
  dns::Initialize(tunnel::NewDNSDialer);
  outbound::SetNameServerParser(
      [](const std::vector<std::string>& texts) { return config::ParseNameServer(texts); });
  // Nothing but the tunnel reaches the server's services.
  pair_.InClient({"nft",
                  "add table inet direct; add chain inet direct out { type filter hook "
                  "output priority 0; ip daddr 203.0.113.88 drop; }"});
  StartServer();
  const ProxyPtr proxy =
      Client(fmt::format(", remote-dns-resolve: true, dns: ['{}']", dns_->addr().ToString()));
  // The name wins over an address that came with it.
  Metadata metadata{.network = NetWork::kTcp,
                    .dst_ip = IpAddr::V4(198, 51, 100, 77),
                    .dst_port = TcpTarget().port(),
                    .host = "echo.test"};
  const ConnPtr conn = Must(proxy->DialContext(Context().WithTimeout(10s), metadata));
  EXPECT_OK(CheckEcho(*conn, 1 << 20));
  conn->Close();
  Metadata datagrams{.network = NetWork::kUdp, .dst_port = UdpTarget().port(), .host = "echo.test"};
  const PacketConnPtr packets =
      Must(proxy->ListenPacketContext(Context().WithTimeout(10s), datagrams));
  EXPECT_EQ(datagrams.dst_ip, NamespacePair::ServiceAddress());
  EXPECT_OK(CheckEcho(*packets, UdpTarget(), 1000));
  packets->Close();
  proxy->Close();
}

TEST_F(WireGuardGo, LeavesNothingBehindAcrossFiftyReconnects) {
  outbound::SetWireGuardTimingsForTesting(ShortTimings());
  StartServer();
  const LeakCheck leaks;
  const size_t buffers = Buffer::CountInUse();
  for (int i = 0; i < 50; ++i) {
    const ProxyPtr proxy = Client();
    ASSERT_OK(CheckTcp(*proxy, TcpTarget(), 32 << 10)) << "reconnect " << i;
    proxy->Close();
    // The server takes one initiation from a peer in 20 ms, and each must carry a later time.
    Sleep(30ms);
  }
  EXPECT_TRUE(WaitFor([&] { return Buffer::CountInUse() <= buffers + 8; }))
      << Buffer::CountInUse() << " buffers, " << buffers << " before";
}

}  // namespace
}  // namespace kestrune::test
