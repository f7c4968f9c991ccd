#include <gtest/gtest.h>

#include <set>

#include "base/scope_exit.h"
#include "core/Corvane/common/net/packet_inbox.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/transport/shadowquic/client.h"
#include "core/Corvane/transport/shadowquic/dial.h"
#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/Corvane/transport/shadowquic/server.h"
#include "core/runtime/channel.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/varint.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::shadowquic {
namespace {

using test::Hex;
using test::Must;

class ShadowQuicPair : public testing::Test {
 protected:
  void SetUp() override {
    ServerOption option;
    option.tls = authority_.ServerConfig({"localhost"});
    option.tls.alpn = {"h3"};
    option.quic = Config();
    option.bandwidth = {.congestion_controller = "bbr", .receive_bps = 1 << 20};
    option.handlers.tcp = [this](StreamPtr conn, const NetAddr& target, const std::string&) {
      const std::lock_guard lock(mutex_);
      targets_.push_back(target);
      if (served_) {
        (void)served_->TrySend(std::move(conn));
        return;
      }
      (void)Spawn([conn = std::move(conn)] {
        test::Echo(conn);
        conn->Close();
      });
    };
    option.handlers.udp = [this](tuic::RelayedPacket packet) {
      {
        const std::lock_guard lock(mutex_);
        keys_.insert(packet.key);
        replies_ = packet.replies;
      }
      (void)Spawn([packet = std::move(packet)] {
        (void)packet.replies->WriteBack(packet.payload, packet.target);
      });
    };
    server_ = Must(Server::New(std::move(option), Must(ListenUdp(test::Loopback()))));
    (void)Spawn([server = server_] { (void)server->Serve(); });
  }
  void TearDown() override { server_->Close(); }

  static quic::Config Config() {
    quic::Config config;
    config.datagrams = true;
    return config;
  }

  Result<quic::ConnectionPtr> Dial(const Context& ctx) {
    ++dials_;
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    return quic::Dial(ctx, TRY(ListenUdp(test::Loopback())), server_->LocalAddr().endpoint(), tls,
                      Config());
  }

  std::unique_ptr<Client> NewClient(bool udp_over_stream) {
    return std::make_unique<Client>(
        ClientOption{.dial = [this](const Context& ctx) { return Dial(ctx); },
                     .udp_over_stream = udp_over_stream,
                     .bandwidth = {.send_bps = 1 << 20, .receive_bps = 1 << 20}});
  }

  const test::TestAuthority authority_;
  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(10));
  std::shared_ptr<Server> server_;
  std::mutex mutex_;
  std::vector<NetAddr> targets_;
  std::set<std::string> keys_;
  WriteBackerPtr replies_;  // the last packet's
  // Where set, where the server's streams go, and not to the echo.
  std::optional<Channel<StreamPtr>> served_;
  std::atomic<int> dials_ = 0;
};

TEST_F(ShadowQuicPair, CarriesStreamsAndDatagramsOverOneConnection) {
  for (const bool over_stream : {false, true}) {
    const std::unique_ptr<Client> client = NewClient(over_stream);
    const Metadata web{.network = NetWork::kTcp, .dst_port = 443, .host = "example.com"};
    const StreamPtr first = Must(client->DialContext(ctx_, web));
    const StreamPtr second = Must(client->DialContext(ctx_, web));
    EXPECT_OK(test::CheckEcho(*first, 1 << 20));
    EXPECT_OK(test::CheckEcho(*second, 1000));
    const PacketStreamPtr packets = Must(client->ListenPacket(ctx_, {}));
    const NetAddr dns = Must(NetAddr::Parse("192.0.2.1:53"));
    EXPECT_OK(test::CheckEcho(*packets, dns, 1000));
    EXPECT_OK(test::CheckEcho(*packets, NetAddr::FromHost("example.com", 53), 10));
    packets->Close();
    first->Close();
    second->Close();

    ASSERT_OK(client->Close());
    EXPECT_TRUE(client->DialContext(ctx_, web).error().Is(kErrClosed));
  }
  EXPECT_EQ(dials_, 2);
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(targets_.front(), NetAddr::FromHost("example.com", 443));
}

// Each side's stream ends on the other as it was ended: a FIN as the end, an abort as a reset.
TEST_F(ShadowQuicPair, EndsCrossAsTheyWereMade) {
  {
    const std::lock_guard lock(mutex_);
    served_.emplace(1);
  }
  const std::unique_ptr<Client> client = NewClient(false);
  const Metadata web{.network = NetWork::kTcp, .dst_port = 443, .host = "example.com"};
  EXPECT_OK(
      test::CheckEndsCrossEitherWay([&] { return client->DialContext(ctx_, web); }, *served_));
  ASSERT_OK(client->Close());
}

// A stream whose reader has stopped, as a paused download's, holds no other stream of the
// connection back, either way.
TEST_F(ShadowQuicPair, AStreamThatIsNotReadHoldsNoOther) {
  {
    const std::lock_guard lock(mutex_);
    served_.emplace(1);
  }
  const std::unique_ptr<Client> client = NewClient(false);
  const Metadata web{.network = NetWork::kTcp, .dst_port = 443, .host = "example.com"};
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    EXPECT_OK(test::CheckPausedStreamHoldsNoOther([&] { return client->DialContext(ctx_, web); },
                                                  *served_, download, 1 << 20,
                                                  std::chrono::seconds(10)));
  }
  ASSERT_OK(client->Close());
}

// The dispatcher keeps a session for each key for a while after its association has ended, and
// would carry a later association's datagrams, whoever sent them, in that session.
TEST_F(ShadowQuicPair, EachAssociationIsASourceOfItsOwnEvenAfterAnotherEnded) {
  const NetAddr dns = Must(NetAddr::Parse("192.0.2.1:53"));
  constexpr size_t kAssociations = 5;
  const std::unique_ptr<Client> client = NewClient(false);
  for (size_t i = 0; i < kAssociations; ++i) {
    const PacketStreamPtr packets = Must(client->ListenPacket(ctx_, {}));
    ASSERT_OK(test::CheckEcho(*packets, dns, 100));
    packets->Close();
    // Until the server has let the association go.
    Sleep(std::chrono::milliseconds(20));
  }
  ASSERT_OK(client->Close());
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(keys_.size(), kAssociations);
}

// The dispatcher ends a UDP session whose reply fails, unless the failure says that the reply was
// too long for the way back, which loses that reply alone.
TEST_F(ShadowQuicPair, AReplyTooLargeForADatagramFailsAsATooLongMessage) {
  const std::unique_ptr<Client> client = NewClient(false);
  const PacketStreamPtr packets = Must(client->ListenPacket(ctx_, {}));
  const NetAddr dns = Must(NetAddr::Parse("192.0.2.1:53"));
  ASSERT_OK(test::CheckEcho(*packets, dns, 100));
  WriteBackerPtr replies;
  {
    const std::lock_guard lock(mutex_);
    replies = replies_;
  }
  const Status big = replies->WriteBack(Bytes(60'000), dns);
  EXPECT_TRUE(!big && big.error().Is(kErrMessageTooLong)) << test::ErrorText(big);
  ASSERT_OK(replies->WriteBack(Bytes(10, 1), dns));
  packets->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_EQ(Must(packets->ReadPacket()).data.size(), 10u);
  ASSERT_OK(client->Close());
}

TEST_F(ShadowQuicPair, AnswersExtensionsOnceAndClosesBadStreams) {
  const quic::ConnectionPtr connection = Must(Dial(ctx_));
  struct Case {
    std::string_view request;
    size_t answer;  // bytes before the end
  };
  const Case cases[] = {
      {"ff 0000000000000001 00", 31},
      {"ff 0000000000000001 01", 2},
      {"ff 0000000000000002 00", 2},
      {"ff 0000000000000003", 2},
      {"ff 636f7276616e0001 01 00 0008 0000000000001000", 12},
      {"02", 0},
  };
  for (const Case& c : cases) {
    const quic::StreamPtr stream = Must(connection->OpenStream());
    ASSERT_OK(stream->Write(Hex(c.request)));
    stream->SetReadDeadline(After(std::chrono::seconds(5)));
    const Result<Bytes> answer = ReadAll(*stream, 100);
    ASSERT_TRUE(answer || c.answer == 0) << c.request << ": " << test::ErrorText(answer);
    if (answer) {
      EXPECT_EQ(answer->size(), c.answer) << c.request;
    }
  }
  // The connection still serves.
  const quic::StreamPtr stream = Must(connection->OpenStream());
  ASSERT_OK(stream->Write(Hex("ff 0000000000000002 00")));
  EXPECT_EQ(Must(ReadAll(*stream, 100)), Hex("01 00"));
  connection->CloseWithError(0, "");
}

// A resolver that knows one name, with an address of each family.
class TwoAddresses final : public resolver::Resolver {
 public:
  Result<resolver::Addresses> LookupIP(const Context&, std::string_view) override {
    return resolver::Addresses{IpAddr::LoopbackV4(), IpAddr::ParseOrNone("::1")};
  }
  Result<resolver::Addresses> LookupIPv4(const Context&, std::string_view) override {
    return resolver::Addresses{IpAddr::LoopbackV4()};
  }
  Result<resolver::Addresses> LookupIPv6(const Context&, std::string_view) override {
    return resolver::Addresses{IpAddr::ParseOrNone("::1")};
  }
  Result<dns::Message> ExchangeContext(const Context&, const dns::Message&) override {
    return Fail("no questions");
  }
  void ClearCache() override {}
  void ResetConnection() override {}
};

// The QUIC packets of one datagram, each as the client is to see it, and whether it is an Initial.
std::vector<std::pair<Bytes, bool>> SplitCoalesced(ByteView datagram) {
  std::vector<std::pair<Bytes, bool>> packets;
  while (!datagram.empty()) {
    if ((datagram[0] & 0x80) == 0) {  // a short header runs to the end
      packets.emplace_back(ToBytes(datagram), false);
      break;
    }
    ByteReader reader(datagram);
    const uint8_t first = *reader.U8();
    (void)reader.Skip(4);
    (void)reader.Skip(*reader.U8());
    (void)reader.Skip(*reader.U8());
    const bool initial = (first & 0x30) == 0;
    if (initial) (void)reader.Skip(static_cast<size_t>(*quic::ReadVarint(reader)));
    const size_t length = static_cast<size_t>(*quic::ReadVarint(reader));
    const size_t size = datagram.size() - reader.remaining() + length;
    packets.emplace_back(ToBytes(datagram.first(size)), initial);
    datagram = datagram.subspan(size);
  }
  return packets;
}

// The socket of one attempt: it reaches `server` in place of the address that the attempt named,
// and hands the client the server's Initial packets and the rest of its packets only once each is
// let through.
class GatedSocket final : public PacketStreamWrapper {
 public:
  GatedSocket(PacketStreamPtr inner, NetAddr server, NetAddr named)
      : PacketStreamWrapper(std::move(inner)),
        server_(std::move(server)),
        named_(std::move(named)) {
    tasks_.Spawn([this, inner = inner_] {
      while (Result<Packet> packet = inner->ReadPacket()) {
        for (auto& [bytes, initial] : SplitCoalesced(packet->data.view())) {
          const std::lock_guard lock(mutex_);
          (initial ? held_initial_ : held_rest_).push_back(std::move(bytes));
        }
        Pass();
      }
    });
  }
  ~GatedSocket() override {
    Close();
    tasks_.Wait();
  }

  void OpenInitial() {
    initial_open_ = true;
    Pass();
  }
  void OpenRest() {
    rest_open_ = true;
    Pass();
  }
  int initials_passed() const { return initials_passed_; }

  Result<Packet> ReadPacket() override { return inbox_.Read(); }
  Status WriteTo(ByteView payload, const NetAddr&) override {
    return inner_->WriteTo(payload, server_);
  }
  void SetReadDeadline(TimePoint deadline) override { inbox_.SetReadDeadline(deadline); }
  void Close() override {
    inbox_.Close();
    inner_->Close();
    tasks_.Cancel();
  }

 private:
  void Pass() {
    const std::lock_guard lock(mutex_);
    if (initial_open_) {
      for (const Bytes& packet : std::exchange(held_initial_, {})) {
        (void)inbox_.Put(packet, named_);
        ++initials_passed_;
      }
    }
    if (rest_open_) {
      for (const Bytes& packet : std::exchange(held_rest_, {})) (void)inbox_.Put(packet, named_);
    }
  }

  const NetAddr server_;
  const NetAddr named_;
  PacketInbox inbox_{1024};
  std::mutex mutex_;
  std::vector<Bytes> held_initial_;
  std::vector<Bytes> held_rest_;
  std::atomic<bool> initial_open_ = false;
  std::atomic<bool> rest_open_ = false;
  std::atomic<int> initials_passed_ = 0;
  TaskGroup tasks_;
};

// Sends the attempt to IPv4 to one server and the attempt to IPv6 to the other.
class TwoServers final : public tuic::PacketDialer {
 public:
  TwoServers(NetAddr v4, NetAddr v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}
  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                       const AddrPort& remote) override {
    auto socket = std::make_shared<GatedSocket>(TRY(ListenUdp(test::Loopback())),
                                                remote.addr.Is4() ? v4_ : v6_, remote);
    const std::lock_guard lock(mutex_);
    (remote.addr.Is4() ? v4_socket_ : v6_socket_) = socket;
    return socket;
  }
  std::shared_ptr<GatedSocket> socket(bool v4) {
    const std::lock_guard lock(mutex_);
    return v4 ? v4_socket_ : v6_socket_;
  }

 private:
  const NetAddr v4_;
  const NetAddr v6_;
  std::mutex mutex_;
  std::shared_ptr<GatedSocket> v4_socket_;
  std::shared_ptr<GatedSocket> v6_socket_;
};

// A name with two addresses, the server that knows the user at one and a stranger with a
// certificate that the client does not trust at the other: the stranger's hello comes first, the
// server's next, and the stranger's certificate only then. That the server proved itself in its
// own handshake lets the stranger through in no other.
TEST(ShadowQuicDial, EachAttemptMustProveItsOwnServer) {
  const test::TestAuthority ours;
  const test::TestAuthority theirs;
  quic::Config config;
  tls::ServerConfig jls = ours.ServerConfig({"localhost"});
  jls.alpn = {"h3"};
  const quic::ListenerPtr server = Must(quic::Listen(
      Must(ListenUdp(test::Loopback())), WithServerJls(jls, {{"alice", "secret"}}), config));
  tls::ServerConfig plain = theirs.ServerConfig({"localhost"});
  plain.alpn = {"h3"};
  const quic::ListenerPtr stranger =
      Must(quic::Listen(Must(ListenUdp(test::Loopback())), plain, config));
  TaskGroup accepting;
  for (const quic::ListenerPtr& listener : {server, stranger}) {
    accepting.Spawn([listener, ctx = accepting.context()] {
      while (Result<quic::ConnectionPtr> accepted = listener->Accept(ctx)) {
      }
    });
  }

  // Both families are tried at once only where IPv6 is on.
  resolver::SetDisableIPv6(false);
  const ScopeExit restore([] { resolver::SetDisableIPv6(true); });
  TwoServers sockets(server->LocalAddr(), stranger->LocalAddr());
  tls::ClientConfig tls = ours.ClientConfig("localhost");
  tls.alpn = {"h3"};
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  Result<tuic::QuicDial> dialled = Fail("not yet");
  std::atomic<bool> done = false;
  (void)Spawn([&] {
    dialled =
        DialQuic(ctx, "jls.test:443", {dialer::WithResolver(std::make_shared<TwoAddresses>())},
                 sockets, tls, {"alice", "secret"}, config, false);
    done = true;
  });
  ASSERT_TRUE(test::WaitFor([&] { return sockets.socket(true) && sockets.socket(false); }));
  const std::shared_ptr<GatedSocket> to_server = sockets.socket(true);
  const std::shared_ptr<GatedSocket> to_stranger = sockets.socket(false);
  to_stranger->OpenInitial();
  ASSERT_TRUE(test::WaitFor([&] { return to_stranger->initials_passed() > 0; }));
  Sleep(std::chrono::milliseconds(100));
  to_server->OpenInitial();
  ASSERT_TRUE(test::WaitFor([&] { return to_server->initials_passed() > 0; }));
  Sleep(std::chrono::milliseconds(100));
  to_stranger->OpenRest();
  Sleep(std::chrono::milliseconds(300));
  to_server->OpenRest();
  ASSERT_TRUE(test::WaitFor([&] { return done.load(); }));
  ASSERT_OK(dialled);
  EXPECT_TRUE(dialled->connection->RemoteAddr().endpoint().addr.Is4());
  dialled->connection->CloseWithError(0, "");
  server->Close();
  stranger->Close();
  accepting.Close();
}

}  // namespace
}  // namespace kestrune::shadowquic
