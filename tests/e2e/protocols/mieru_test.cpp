// Our mieru client against our mieru server: streams and UDP associations, the users it refuses,
// and a server that vanishes and comes back.
#include "core/Corvane/transport/mieru/request.h"
#include "core/Corvane/transport/mieru/underlay.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "platform/this_process.h"
#include "tests/support/hex.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kServer =
    "type: mieru, transport: TCP, users: {alice: secret, bob: b0b}";
constexpr std::string_view kClient =
    "type: mieru, transport: TCP, udp: true, username: alice, password: secret";

std::string OverUdp(std::string_view keys) { return ReplaceAll(keys, "TCP", "UDP"); }

struct Shape {
  std::string_view name;
  std::string_view client;
  bool datagrams = false;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

constexpr Shape kShapes[] = {
    {"defaults", ""},
    {"one_connection_per_session", "multiplexing: MULTIPLEXING_OFF"},
    {"busy_connections", "multiplexing: MULTIPLEXING_HIGH, handshake-mode: HANDSHAKE_STANDARD"},
    {"no_wait", "handshake-mode: HANDSHAKE_NO_WAIT"},
    {"over_udp", "", true},
    {"over_udp_one_connection_per_session", "multiplexing: MULTIPLEXING_OFF", true},
};

class MieruPair : public testing::TestWithParam<Shape> {
 protected:
  const LeakCheck leaks_;
  const std::string client_ = GetParam().datagrams ? OverUdp(kClient) : std::string(kClient);
  const EchoInbound inbound_{GetParam().datagrams ? OverUdp(kServer) : std::string(kServer)};
  const ProxyPtr proxy_ = Must(NewProxy(
      inbound_.port(),
      GetParam().client.empty() ? client_ : fmt::format("{}, {}", client_, GetParam().client)));
};
INSTANTIATE_TEST_SUITE_P(, MieruPair, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MieruPair, CarriesStreamsAndDatagrams) {
  const NetAddr name = NetAddr::FromHost("example.com", 443);
  const NetAddr mapped = Must(NetAddr::Parse("[::ffff:192.0.2.7]:80"));
  const NetAddr address = Must(NetAddr::Parse("[2001:db8::1]:53"));
  const StreamPtr first = Must(DialThrough(*proxy_, name));
  EXPECT_OK(CheckTcp(*proxy_, mapped, 4 << 20));
  EXPECT_OK(CheckEcho(*first, 300'000));
  EXPECT_OK(CheckUdp(*proxy_, address, 1200));
  EXPECT_OK(CheckUdp(*proxy_, Loopback(5353), 30'000));
  first->Close();
  const std::vector<Metadata> seen = inbound_.Seen();
  ASSERT_EQ(seen.size(), 6);  // two streams, and two datagrams of each association
  for (const Metadata& each : seen) {
    EXPECT_EQ(each.type, InboundType::kMieru);
    EXPECT_EQ(each.in_name, "in");
    EXPECT_EQ(each.in_user, "alice");
  }
  // Without the wait for an answer, a stream's request goes with its first data, so the two
  // streams may arrive in either order.
  const bool named_first = seen[0].host == "example.com";
  const Metadata& named = seen[named_first ? 0 : 1];
  EXPECT_EQ(named.host, "example.com");
  EXPECT_FALSE(named.dst_ip.IsValid());
  EXPECT_EQ(seen[named_first ? 1 : 0].Destination(), Must(NetAddr::Parse("192.0.2.7:80")));
  // A server over UDP has no TCP port: the sessions went in datagrams.
  EXPECT_EQ(bool(ConnectTcp({}, Loopback(inbound_.port()))), !GetParam().datagrams);
  for (const int datagram : {2, 3}) {
    EXPECT_EQ(seen[datagram].network, NetWork::kUdp);
    EXPECT_EQ(seen[datagram].Destination(), address);
  }
  proxy_->Close();
}

TEST(MieruServer, OpensNothingForAWrongPasswordOrAStranger) {
  for (const std::string_view transport : {"TCP", "UDP"}) {
    const EchoInbound inbound(ReplaceAll(kServer, "TCP", transport));
    for (const std::string_view client :
         {"username: alice, password: guess", "username: carol, password: secret"}) {
      const ProxyPtr proxy = Must(NewProxy(
          inbound.port(), fmt::format("type: mieru, transport: {}, {}", transport, client)));
      Metadata metadata;
      ASSERT_OK(metadata.SetRemoteAddr(Loopback(80)));
      EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(1s), metadata)) << transport;
      proxy->Close();
    }
    EXPECT_TRUE(inbound.Seen().empty()) << transport;
  }
}

TEST(MieruServer, RefusesAnUnknownCommandAndEndsTheSession) {
  const EchoInbound inbound(kServer);
  const mieru::User alice{"alice", mieru::HashPassword("alice", "secret")};
  const mux::SessionPtr underlay =
      mieru::NewClientUnderlay(Must(ConnectTcp({}, Loopback(inbound.port()))), alice);
  const StreamPtr stream = Must(underlay->OpenStream());
  stream->SetDeadline(After(kPatience));
  ASSERT_OK(stream->Write(Hex("05 02 00 01 7f000001 0050")));  // BIND
  EXPECT_EQ(Must(ReadBytes(*stream, 10)), Hex("05 07 00 01 00000000 0000"));
  std::array<uint8_t, 1> more;
  const Result<size_t> read = stream->Read(more);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrEof)) << read.error().text();
  underlay->Close();
  EXPECT_TRUE(inbound.Seen().empty());
}

TEST(MieruServer, LetsGoOfAClientAddressOnceItsSessionsEnd) {
  // Each client socket has a port of its own, and nothing comes from it again once it is closed.
  // What a server kept of each, its keys, windows and scratch, came to 7 KiB and more.
  const EchoInbound inbound(OverUdp(kServer));
  const auto visit = [&] {
    const ProxyPtr proxy = Must(NewProxy(inbound.port(), OverUdp(kClient)));
    EXPECT_OK(CheckTcp(*proxy, Loopback(80), 64 << 10));
    proxy->Close();
  };
  // The first ones fill the pools and caches that any client would.
  for (int client = 0; client < 60; ++client) visit();
  Sleep(6s);  // a server lets go of a client's underlay 5 s after its last session
  const size_t before = platform::HeapStatistics().in_use;
  constexpr int kClients = 180;
  for (int client = 0; client < kClients; ++client) visit();
  EXPECT_TRUE(WaitFor([&] { return platform::HeapStatistics().in_use < before + (1 << 20); }))
      << int64_t(platform::HeapStatistics().in_use - before) << " bytes more in use after "
      << kClients << " clients have gone";
}

// Between the client and the server: frozen, it holds everything back, as a network in which the
// server has vanished without a word.
class Gate {
 public:
  explicit Gate(uint16_t upstream)
      : upstream_(upstream), server_([this](const StreamPtr& conn) { Carry(conn); }) {}

  uint16_t port() const { return server_.port(); }
  void Freeze(bool frozen) { *frozen_ = frozen; }

 private:
  void Carry(const StreamPtr& conn) {
    const Result<StreamPtr> far = ConnectTcp({}, Loopback(upstream_));
    if (!far) return;
    // Nothing waits for the way back, so it owns what it touches.
    Spawn([frozen = frozen_, conn, far = *far] {
      Copy(*frozen, *far, *conn);
      conn->Close();
    });
    Copy(*frozen_, *conn, **far);
    (*far)->Close();
  }

  static void Copy(const std::atomic<bool>& frozen, Stream& from, Stream& to) {
    std::array<uint8_t, 16384> buffer;
    while (const Result<size_t> read = from.Read(buffer)) {
      while (frozen) Sleep(50ms);
      if (!to.Write(ByteView(buffer).first(*read))) return;
    }
  }

  const uint16_t upstream_;
  const std::shared_ptr<std::atomic<bool>> frozen_ = std::make_shared<std::atomic<bool>>(false);
  TcpServer server_;
};

TEST(MieruClient, FailsItsSessionsWhenTheServerVanishesAndComesBackWithIt) {
  const EchoInbound inbound(kServer);
  Gate gate(inbound.port());
  const ProxyPtr proxy = Must(NewProxy(gate.port(), kClient));
  EXPECT_OK(CheckTcp(*proxy, Loopback(80), 1 << 20));
  const StreamPtr open = Must(DialThrough(*proxy, Loopback(80)));
  EXPECT_OK(CheckEcho(*open, 1000));
  gate.Freeze(true);
  EXPECT_OK(CheckFailsWithin(*open, Now(), 17s));
  Metadata metadata;
  ASSERT_OK(metadata.SetRemoteAddr(Loopback(80)));
  EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(2s), metadata));
  gate.Freeze(false);
  EXPECT_OK(CheckTcp(*proxy, Loopback(80), 1 << 20));
  proxy->Close();
}

TEST(MieruClient, LeavesNothingBehindAcrossFiftyReconnects) {
  const LeakCheck leaks;
  const EchoInbound inbound(kServer);
  const EchoInbound over_udp(OverUdp(kServer));
  for (int round = 0; round < 50; ++round) {
    const bool datagrams = round % 2 == 1;
    const ProxyPtr proxy = Must(datagrams ? NewProxy(over_udp.port(), OverUdp(kClient))
                                          : NewProxy(inbound.port(), kClient));
    ASSERT_OK(CheckTcp(*proxy, Loopback(80), 64 << 10)) << round;
    ASSERT_OK(CheckUdp(*proxy, Loopback(53), 500)) << round;
    proxy->Close();
  }
}

TEST(MieruClient, DialsNoMoreOnceClosed) {
  const EchoInbound inbound(kServer);
  const ProxyPtr proxy = Must(NewProxy(inbound.port(), kClient));
  EXPECT_OK(CheckTcp(*proxy, Loopback(80), 1000));
  proxy->Close();
  Metadata metadata;
  ASSERT_OK(metadata.SetRemoteAddr(Loopback(80)));
  const Result<ConnPtr> after = proxy->DialContext(Context().WithTimeout(2s), metadata);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().text(), testing::HasSubstr("mieru client is closed"));
}

}  // namespace
}  // namespace kestrune::test
