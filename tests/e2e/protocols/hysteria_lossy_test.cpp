// Both versions of Hysteria between two namespaces of the test's own, with nftables dropping 2% of
// the datagrams each way: streams arrive byte for byte and datagrams, fragmented ones too, come
// back, under each controller, with and without Salamander and port hopping. Hopping reaches the
// server as it is usually deployed, through a redirect of the port range to its one socket.
#include <mutex>
#include <thread>

#include "core/Corvane/transport/hysteria/congestion/brutal.h"
#include "core/Corvane/transport/hysteria/conns/hop_packet_stream.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/hysteria/core/client.h"
#include "core/Corvane/transport/hysteria2/client.h"
#include "core/runtime/socket.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/protocols/hysteria_v1_server.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

constexpr uint16_t kServerPort = 8443;
// Kept consecutive and in ascending order, because the redirect covers the whole range from the
// first to the last.
const std::vector<uint16_t> kHopPorts = {20000, 20001, 20002};

// A datagram and its echo may each be lost: a few tries, each waiting a while.
Status CheckEchoThroughLoss(PacketStream& packets, const NetAddr& to, size_t size) {
  // The content depends on the size, so a late or doubled echo from a check of another size does
  // not match and is passed over.
  const Bytes payload = PatternBytes(size, size);
  for (int attempt = 0; attempt < 20; ++attempt) {
    TRY(packets.WriteTo(payload, to));
    // With 20 attempts of half a second each, a path that returns nothing fails after about ten
    // seconds.
    packets.SetReadDeadline(After(std::chrono::milliseconds(500)));
    // Reads on until the deadline, since other packets may come first. A late echo of an earlier
    // attempt has the same bytes and counts as well.
    while (Result<Packet> back = packets.ReadPacket()) {
      if (Bytes(back->data.begin(), back->data.end()) == payload) return {};
    }
  }
  return Fail("no echo of {} bytes", size);
}

class HysteriaLossy : public testing::Test {
 protected:
  void SetUp() override {
    pair_.DropUdp(2);
    // Doubled packets as well as lost ones, so the receivers must cope with repeats.
    pair_.DuplicateUdp(10);
  }

  // Sockets are the namespace's of the thread that opens them, whichever task asks.
  Result<PacketStreamPtr> ClientSocket() const {
    // A placeholder that the thread replaces; joining before the return makes it safe to write
    // through the reference.
    Result<PacketStreamPtr> socket = Fail("not opened");
    // Entering a namespace changes only the calling thread, so a thread of its own leaves the
    // caller where it was. The socket stays in the client's namespace after the thread has ended.
    std::thread([&] {
      pair_.EnterClient();
      socket = ListenUdp({IpAddr::V4(0, 0, 0, 0), 0});
    }).join();
    return socket;
  }

  // Runs make on a thread inside the server's namespace and hands back what it built. Sockets that
  // make opens on that thread therefore belong to the server's side.
  template <typename Make>
  auto InServer(Make make) const {
    // An optional, so that the type needs no default constructor.
    std::optional<decltype(make())> made;
    std::thread([&] {
      pair_.EnterServer();
      made.emplace(make());
    }).join();
    return std::move(*made);
  }

  // Packets to ports 20000 to 20002 reach the socket on 8443. As this is a NAT rule, the kernel
  // also rewrites the replies, which seem to come from the port the client used.
  void RedirectHopPorts() const {
    pair_.InServer(
        {"nft", fmt::format("add table ip kthop; "
                            "add chain ip kthop pre {{ type nat hook prerouting priority -100; }}; "
                            "add rule ip kthop pre udp dport {}-{} redirect to :{}",
                            kHopPorts.front(), kHopPorts.back(), kServerPort)});
  }

  const LocalCertificate tls_;
  const AddrPort server_{NamespacePair::ServerLinkAddress(), kServerPort};
  NamespacePair pair_{"hy"};
};

struct Hysteria2Case {
  std::string_view name;
  bool brutal;
  bool salamander;
  bool hopping;
};

// Adds only the parameter to the shared fixture, which stays a plain one so that TEST_F can use it
// for the first version.
class Hysteria2Lossy : public HysteriaLossy, public testing::WithParamInterface<Hysteria2Case> {};

INSTANTIATE_TEST_SUITE_P(, Hysteria2Lossy,
                         testing::Values(Hysteria2Case{"bbr", false, false, false},
                                         Hysteria2Case{"brutal", true, false, false},
                                         Hysteria2Case{"bbr_salamander_hopping", false, true, true},
                                         Hysteria2Case{"brutal_salamander_hopping", true, true,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Hysteria2Lossy, CarriesStreamsAndDatagrams) {
  const Hysteria2Case& c = GetParam();
  std::string keys = "type: hysteria2, users: {alice: secret}, " + tls_.server_keys;
  // The same rate as the client's below, where it is given in bytes: 30,000,000 / 8 = 3,750,000 a
  // second.
  if (c.brutal) keys += ", up: 30 Mbps, down: 30 Mbps";
  if (c.salamander) keys += ", obfs: salamander, obfs-password: a-shared-secret";
  const auto inbound = InServer(
      [&] { return std::make_unique<EchoInbound>(keys, server_.addr.ToString(), kServerPort); });
  if (c.hopping) RedirectHopPorts();

  hysteria::ObfuscatorPtr obfs;
  if (c.salamander) {
    obfs = std::make_shared<hysteria::SalamanderObfuscator>(ToBytes("a-shared-secret"));
  }
  // Atomic because the hop stream may open a socket from another thread while the test reads the
  // count.
  std::atomic<int> sockets = 0;
  // Closed before the test's state goes: a connection's closing period outlives the client's
  // Close, and a move in it would open a socket with the state of a test that had ended.
  struct Hops {
    std::mutex mutex;
    std::vector<std::shared_ptr<hysteria::HopPacketStream>> streams;
    // Locals are destroyed in reverse order, so this runs after the client is gone and before the
    // socket count that the open callback refers to.
    ~Hops() {
      for (const auto& stream : streams) stream->Close();
    }
  } hops;
  hysteria2::ClientOptions options;
  options.password = "secret";
  if (c.brutal) options.send_bps = options.recv_bps = 30'000'000 / 8;
  options.dial = [&](const Context& ctx) -> Result<quic::ConnectionPtr> {
    PacketStreamPtr packets;
    std::shared_ptr<hysteria::HopPacketStream> hopping;
    AddrPort peer = server_;
    if (c.hopping) {
      packets = hopping = TRY(hysteria::HopPacketStream::New(
          ctx, {.server = server_.addr,
                .ports = kHopPorts,
                .min_interval = std::chrono::milliseconds(300),
                .max_interval = std::chrono::milliseconds(600),
                .open = [&](const Context&) -> Result<PacketStreamPtr> {
                  ++sockets;
                  return ClientSocket();
                }}));
      peer.port = kHopPorts.front();
      const std::lock_guard lock(hops.mutex);
      hops.streams.push_back(hopping);
    } else {
      packets = TRY(ClientSocket());
    }
    if (obfs) packets = std::make_shared<hysteria::ObfsPacketStream>(packets, obfs);
    tls::ClientConfig client_tls = tls_.authority.ClientConfig("localhost");
    client_tls.alpn = {"h3"};
    quic::Config config;
    config.datagrams = true;
    Result<quic::ConnectionPtr> connection = quic::Dial(ctx, packets, peer, client_tls, config);
    // Hopping needs the connection, so it starts only once the dial has succeeded.
    if (connection && hopping) hopping->StartHopping(*connection);
    return connection;
  };
  const hysteria2::ClientPtr client = hysteria2::Client::New(std::move(options));
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));
  const StreamPtr stream = Must(client->DialConn(ctx, "example.com:443"));
  // Four mebibytes take at least 1.1 seconds at the fixed rate, long enough for the loss to strike
  // many times.
  EXPECT_OK(CheckEcho(*stream, 4 << 20));
  const PacketStreamPtr session = Must(client->ListenPacket(ctx));
  const NetAddr to = Must(NetAddr::Parse("192.0.2.1:53"));
  EXPECT_OK(CheckEchoThroughLoss(*session, to, 1));
  // Too large for one QUIC packet, so every fragment must get through, both ways, in the same
  // attempt.
  EXPECT_OK(CheckEchoThroughLoss(*session, to, 3000));
  if (c.hopping) {
    // Busy across a few moves, from port to port.
    const TimePoint until = After(std::chrono::seconds(10));
    while (sockets < 4 && Now() < until) ASSERT_OK(CheckEcho(*stream, 50'000));
    // Four openings are the first socket and three moves. At 300 to 600 ms a move that takes about
    // two seconds, well within the ten allowed.
    EXPECT_GE(sockets, 4);
  }
  // A stream opened after the moves still reaches the server on the same connection.
  const StreamPtr later = Must(client->DialConn(ctx, "example.com:80"));
  EXPECT_OK(CheckEcho(*later, 100'000));
  client->Close();
  for (const Metadata& seen : inbound->Seen()) EXPECT_EQ(seen.in_user, "alice");
}

// The first version, whose controller is always the fixed-rate one.
class LossyDialer final : public hysteria::PacketDialer {
 public:
  LossyDialer(AddrPort server, std::function<Result<PacketStreamPtr>()> open)
      : server_(server), open_(std::move(open)) {}
  // Ignores the host it is asked for, so the address in the client's options is never looked up.
  Result<AddrPort> RemoteAddr(const Context&, std::string_view) override { return server_; }
  Result<PacketStreamPtr> ListenPacket(const Context&, const AddrPort&) override { return open_(); }

 private:
  const AddrPort server_;
  const std::function<Result<PacketStreamPtr>()> open_;
};

TEST_F(HysteriaLossy, TheFirstVersionCarriesStreamsAndDatagrams) {
  const auto xplus = std::make_shared<hysteria::XPlusObfuscator>(ToBytes("hidden"));
  // The pair hands over two sockets, and only the server's is needed, as the client opens its own
  // through the dialer.
  const auto [server_socket, unused] = pair_.OpenUdp();
  const HysteriaV1Server server({.auth = ToBytes("pw"), .obfs = xplus, .socket = server_socket});
  hysteria::ClientOptions options;
  // Only a placeholder: LossyDialer supplies the real address.
  options.server_addr = "server:1";
  options.send_bps = options.recv_bps = 30'000'000 / 8;
  options.auth = ToBytes("pw");
  options.obfuscator = xplus;
  options.tls = server.authority().ClientConfig("localhost");
  options.tls.alpn = {"hysteria"};
  options.quic.datagrams = true;
  options.congestion_factory = [](uint64_t rate) {
    return hysteria::congestion::NewBrutalSender(rate);
  };
  hysteria::Client client(std::move(options));
  const auto dialer =
      std::make_shared<LossyDialer>(AddrPort{NamespacePair::ServerLinkAddress(), server.port()},
                                    [this] { return ClientSocket(); });
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));
  const StreamPtr stream = Must(client.DialTCP(ctx, "example.com", 443, dialer));
  EXPECT_OK(CheckEcho(*stream, 4 << 20));
  const PacketStreamPtr session = Must(client.DialUDP(ctx, dialer));
  const NetAddr to = Must(NetAddr::Parse("192.0.2.1:53"));
  EXPECT_OK(CheckEchoThroughLoss(*session, to, 1));
  EXPECT_OK(CheckEchoThroughLoss(*session, to, 3000));
  ASSERT_OK(client.Close());
}

}  // namespace
}  // namespace kestrune::test
