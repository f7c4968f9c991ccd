#include <gtest/gtest.h>

#include "core/Corvane/transport/trusttunnel/client.h"
#include "core/Corvane/transport/trusttunnel/service.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/client.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::trusttunnel {
namespace {

using test::Hex;
using test::Must;
using test::ScriptedStream;

TEST(AddressField, KeepsTheFamilyItWasWrittenIn) {
  const struct {
    std::string address;
    std::string field;
    std::string read_back;
  } cases[] = {
      {"192.0.2.1", "000000000000000000000000c0000201", "192.0.2.1"},
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
      {"::1", "00000000000000000000000000000001", "::1"},
      {"0.0.0.0", "00000000000000000000000000000000", "0.0.0.0"},
      {"2001:db8::5", "20010db8000000000000000000000005", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::array<uint8_t, 16> field = AddressField(Must(IpAddr::Parse(c.address)));
    EXPECT_EQ(Bytes(field.begin(), field.end()), Hex(c.field));
    EXPECT_EQ(ParseAddressField(field).ToString(), c.read_back);
  }
}

// Frames written by one side, read by the other, with lengths that the other must refuse.
TEST(UdpFrames, CarryAddressesBothWaysAndRefuseShortLengths) {
  auto [a, b] = Pipe(1 << 16);
  const PacketStreamPtr client = NewClientPacketConn(a);
  const PacketStreamPtr server = NewServerPacketConn(b);
  const NetAddr peer = Must(NetAddr::Parse("[2001:db8::1]:53"));
  for (const size_t size : {size_t{0}, size_t{1}, size_t{1400}}) {
    ASSERT_OK(client->WriteTo(Bytes(size, 7), peer));
    const Packet up = Must(server->ReadPacket());
    EXPECT_EQ(up.addr, peer);
    EXPECT_EQ(up.data.size(), size);
    ASSERT_OK(server->WriteTo(Bytes(size, 9), peer));
    const Packet down = Must(client->ReadPacket());
    EXPECT_EQ(down.addr, peer);
    EXPECT_EQ(down.data.size(), size);
  }
  EXPECT_TRUE(test::FailedWith(client->WriteTo(Bytes(1), NetAddr::FromHost("example.com", 53)),
                               kErrOnlyIp));

  // The client's frame with 36 bytes after a name of length 0 is one byte short; the server's
  // with 35 likewise.
  ASSERT_OK(a->Write(Hex("00000024" + std::string(72, '0') + "00")));
  EXPECT_EQ(test::ErrorText(server->ReadPacket()), "invalid udp length: 36");
  ASSERT_OK(b->Write(Hex("00000023" + std::string(72, '0'))));
  EXPECT_EQ(test::ErrorText(client->ReadPacket()), "invalid udp length: 35");
}

// A whole frame whose datagram is larger than its reader takes is passed over alone: the frames
// behind it still come, each way.
TEST(UdpFrames, PassOverADatagramTooLargeToTake) {
  auto [a, b] = Pipe(1 << 18);
  const PacketStreamPtr client = NewClientPacketConn(a);
  const PacketStreamPtr server = NewServerPacketConn(b);
  const NetAddr peer = Must(NetAddr::Parse("192.0.2.7:5353"));
  ASSERT_OK(client->WriteTo(Bytes(kMaxDatagram + 1, 7), peer));
  ASSERT_OK(client->WriteTo(Bytes(3, 8), peer));
  const Packet up = Must(server->ReadPacket());
  EXPECT_EQ(ToBytes(up.data.view()), Bytes(3, 8));
  EXPECT_EQ(up.addr, peer);

  // No datagram is longer than 65535 bytes, so no reply is; one frame says 65536.
  ASSERT_OK(b->Write(Hex("00010024" + std::string(72, '0'))));
  ASSERT_OK(b->Write(Bytes(65536, 1)));
  ASSERT_OK(server->WriteTo(Bytes(2, 9), peer));
  const Packet down = Must(client->ReadPacket());
  EXPECT_EQ(ToBytes(down.data.view()), Bytes(2, 9));
  EXPECT_EQ(down.addr, peer);
}

// Only a stream that ends between frames ends cleanly: one cut anywhere inside a frame, once its
// header has come and before its datagram among them, has lost that datagram.
TEST(UdpFrames, AStreamCutInsideAFrameIsNoCleanEnd) {
  const NetAddr peer = Must(NetAddr::Parse("192.0.2.7:5353"));
  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "from the client" : "from the server");
    const auto wire = std::make_shared<ScriptedStream>();
    const PacketStreamPtr writer =
        from_client ? NewClientPacketConn(wire) : NewServerPacketConn(wire);
    ASSERT_OK(writer->WriteTo(Bytes(8, 7), peer));
    const ByteView frame = wire->written();
    // The client's header has a fixed part of 41 bytes and then its name; the server's is 40.
    const size_t fixed = from_client ? 41 : 40;
    const size_t header = frame.size() - 8;
    const std::pair<size_t, ErrorCode> cuts[] = {
        {0, kErrEof},
        {4, kErrUnexpectedEof},
        {fixed, kErrUnexpectedEof},
        {header, kErrUnexpectedEof},
        {header + 3, kErrUnexpectedEof},
    };
    for (const auto& [cut, expected] : cuts) {
      SCOPED_TRACE(cut);
      const auto cut_short = std::make_shared<ScriptedStream>(frame.first(cut));
      const PacketStreamPtr reader =
          from_client ? NewServerPacketConn(cut_short) : NewClientPacketConn(cut_short);
      const Result<Packet> read = reader->ReadPacket();
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(expected)) << read.error().text();
    }
  }
}

// Each end's frames against the published layouts, with every field distinct: a ping of 23 bytes
// (identifier, destination, sequence number, TTL, data size) and a reply of 22 (identifier,
// source, type, code, sequence number), big-endian.
TEST(IcmpFrames, FollowThePublishedLayouts) {
  auto [a, b] = Pipe(1 << 16);
  IcmpConn client(a);
  IcmpConn server(b);
  const IpAddr far = IpAddr::V4(198, 51, 100, 7);
  const IpAddr router = Must(IpAddr::Parse("2001:db8::5"));
  const Bytes ping = Hex("0102 000000000000000000000000c6336407 0304 40 0506");
  const Bytes reply = Hex("0102 20010db8000000000000000000000005 03 01 0304");

  const PingRequest request{
      .identifier = 0x0102, .destination = far, .sequence = 0x0304, .ttl = 64, .data_size = 0x0506};
  ASSERT_OK(client.WritePing(request));
  EXPECT_EQ(Must(ReadBytes(*b, ping.size())), ping);
  ASSERT_OK(a->Write(ping));
  EXPECT_TRUE(Must(server.ReadPingRequest()) == request);

  const PingReply answer{
      .identifier = 0x0102, .source = router, .type = 3, .code = 1, .sequence = 0x0304};
  ASSERT_OK(server.WritePingResponse(answer));
  EXPECT_EQ(Must(ReadBytes(*a, reply.size())), reply);
  ASSERT_OK(b->Write(reply));
  EXPECT_TRUE(Must(client.ReadPing()) == answer);
}

// A stranger who asks again and again without a login and reads none of the refusals is let go
// once one has waited to be written as long as a request's head may take, where he would hold the
// connection and its task for good.
TEST(Service, LetsGoOfAStrangerWhoReadsNoneOfItsRefusals) {
  const test::TestAuthority authority;
  const auto service = std::make_shared<Service>(ServiceOptions{.users = {{"alice", "secret"}}});
  auto [near, far] = Pipe(4096);
  std::atomic<bool> ended = false;
  TaskGroup serving;
  serving.Spawn([&, far = far] {
    service->ServeConn(serving.context(), far, authority.ServerConfig());
    ended = true;
  });
  const tls::ConnPtr client =
      Must(tls::Client(Context().WithTimeout(test::kPatience), near, authority.ClientConfig()));
  std::string requests;
  for (int i = 0; i < 100; ++i)
    requests += "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example\r\n\r\n";
  ASSERT_OK(client->Write(AsBytes(requests)));
  EXPECT_TRUE(test::WaitFor([&] { return ended.load(); }, 15s));
  client->Close();
}

// Our client against our service, on both carriers.
class Tunnel : public testing::TestWithParam<bool> {
 protected:
  Tunnel() {
    ServiceOptions options{
        .users = {{"alice", "secret"}},
        // As the engine ends a stream whose destination it could not reach.
        .on_stream =
            [served = served_, ended = ended_](const std::string&, StreamPtr conn,
                                               const NetAddr& to) {
              if (to.name() == "unreachable.example") return conn->Abort();
              if (to.name() == "served.example") {
                // Handed to the test, and held until it ends.
                (void)served->TrySend(std::move(conn));
                return (void)ended->Receive(Context().WithTimeout(test::kPatience));
              }
              test::Echo(conn);
            },
        .on_packets =
            [this](const std::string& user, PacketStreamPtr packets, const Stream&,
                   const NetAddr&) {
              users_seen_.fetch_add(user == "alice");
              while (Result<Packet> packet = packets->ReadPacket()) {
                if (!packets->WriteTo(packet->data, packet->addr)) return;
              }
            },
        .on_icmp =
            [](const std::string&, IcmpConnPtr conn) {
              while (Result<PingRequest> ping = conn->ReadPingRequest()) {
                if (!conn->WritePingResponse({.identifier = ping->identifier,
                                              .source = ping->destination,
                                              .sequence = ping->sequence})) {
                  return;
                }
              }
            },
    };
    service_ = std::make_shared<Service>(std::move(options));
    const tls::ServerConfig tls = authority_.ServerConfig();
    if (GetParam()) {
      const PacketStreamPtr socket = Must(ListenUdp(test::Loopback()));
      port_ = socket->LocalAddr().port();
      listener_ = Must(quic::Listen(socket, ServiceQuicTls(tls), ServiceQuicConfig()));
      tasks_.Spawn([this] { service_->ServeQuic(tasks_.context(), *listener_); });
    } else {
      tcp_ = std::make_unique<test::TcpServer>(
          [this, tls](const StreamPtr& conn) { service_->ServeConn(tasks_.context(), conn, tls); });
      port_ = tcp_->port();
    }
  }
  ~Tunnel() override {
    ended_->Close();
    if (listener_) listener_->Close();
    tasks_.Cancel();
    tcp_.reset();
    // The tasks use the service and the listener, which go with this.
    tasks_.Wait();
  }

  ClientOptions Options(std::string password = "secret") const {
    auto tls = std::make_shared<carrier::TLSConfig>();
    tls->host = "localhost";
    tls->fingerprint = authority_.pin();
    return {.dialer = dialer::NewDialer({}),
            .server = fmt::format("127.0.0.1:{}", port_),
            .username = "alice",
            .password = std::move(password),
            .tls = tls,
            .quic = GetParam()};
  }

  // The service's ends of streams to served.example, and the end of the test, which lets them go;
  // the service's tasks may outlive the test.
  const std::shared_ptr<Channel<StreamPtr>> served_ = std::make_shared<Channel<StreamPtr>>(1);
  const std::shared_ptr<Channel<bool>> ended_ = std::make_shared<Channel<bool>>(1);
  const test::TestAuthority authority_;
  std::shared_ptr<Service> service_;
  quic::ListenerPtr listener_;
  std::unique_ptr<test::TcpServer> tcp_;
  uint16_t port_ = 0;
  std::atomic<int> users_seen_ = 0;
  TaskGroup tasks_;
};
INSTANTIATE_TEST_SUITE_P(, Tunnel, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http3" : "http2"; });

TEST_P(Tunnel, CarriesStreamsDatagramsPingsAndProbes) {
  const std::shared_ptr<Client> client = Must(Client::New(Options()));
  const StreamPtr stream = Must(client->Dial({}, "example.com:443"));
  EXPECT_OK(test::CheckEcho(*stream, 1 << 20));

  const PacketStreamPtr packets = Must(client->ListenPacket({}));
  const NetAddr peer = Must(NetAddr::Parse("192.0.2.1:53"));
  EXPECT_OK(test::CheckEcho(*packets, peer, 1200));
  EXPECT_EQ(users_seen_.load(), 1);

  const IcmpConnPtr icmp = Must(client->ListenICMP({}));
  ASSERT_OK(icmp->WritePing({.identifier = 1,
                             .destination = IpAddr::V4(192, 0, 2, 9),
                             .sequence = 2,
                             .ttl = 64,
                             .data_size = 56}));
  const PingReply reply = Must(icmp->ReadPing());
  EXPECT_EQ(reply.source, IpAddr::V4(192, 0, 2, 9));
  EXPECT_EQ(reply.sequence, 2);

  EXPECT_OK(client->HealthCheck(Context().WithTimeout(std::chrono::seconds(5))));
  EXPECT_EQ(client->OpenStreams(), 3);
  stream->Close();
  stream->Close();
  packets->Close();
  icmp->Close();
  EXPECT_EQ(client->OpenStreams(), 0);
  // Nothing is held for streams that have ended, while the connection lives on.
  EXPECT_TRUE(test::WaitFor([] { return Buffer::CountInUse() == 0; })) << Buffer::CountInUse();
  client->Close();
}

// A tunnel that broke rather than ended reaches the client as a reset, where its clean end would
// read as an empty answer that ended in order.
TEST_P(Tunnel, ATunnelThatBrokeReadsAsAReset) {
  const std::shared_ptr<Client> client = Must(Client::New(Options()));
  const StreamPtr stream = Must(client->Dial({}, "unreachable.example:443"));
  ASSERT_OK(stream->Write(AsBytes("hello")));
  stream->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_OK(test::CheckReadEnd(*stream, test::Ending::kAbort));
  client->Close();
}

// A stream whose reader has stopped, as a paused download's, holds no other stream of the
// connection back, either way.
TEST_P(Tunnel, AStreamThatIsNotReadHoldsNoOther) {
  const std::shared_ptr<Client> client = Must(Client::New(Options()));
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    EXPECT_OK(
        test::CheckPausedStreamHoldsNoOther([&] { return client->Dial({}, "served.example:443"); },
                                            *served_, download, 1 << 20, std::chrono::seconds(10)));
  }
  client->Close();
}

TEST_P(Tunnel, AWrongPasswordFailsTheFirstReadAndEveryWriteAfterIt) {
  const std::shared_ptr<Client> client = Must(Client::New(Options("wrong")));
  const StreamPtr stream = Must(client->Dial({}, "example.com:443"));
  (void)stream->Write(AsBytes("hello"));
  uint8_t byte;
  EXPECT_EQ(test::ErrorText(stream->Read({&byte, 1})), "unexpected status code: 407");
  EXPECT_EQ(test::ErrorText(stream->Write(AsBytes("more"))), "unexpected status code: 407");
  EXPECT_EQ(test::ErrorText(client->HealthCheck({})), "unexpected status code: 407");
}

// The probes start with the first stream and end with Close, whatever they were doing.
TEST_P(Tunnel, CloseEndsTheProbes) {
  ClientOptions options = Options();
  options.health_check = true;
  const std::shared_ptr<Client> client = Must(Client::New(options));
  // What earlier tests left is ending still.
  size_t before = TaskCount();
  for (int i = 0; i < 100; ++i) {
    Sleep(std::chrono::milliseconds(20));
    if (TaskCount() == before) break;
    before = TaskCount();
  }
  const StreamPtr stream = Must(client->Dial({}, "example.com:443"));
  EXPECT_OK(test::CheckEcho(*stream, 1000));
  stream->Close();
  client->Close();
  EXPECT_TRUE(test::WaitFor([&] { return TaskCount() <= before; })) << TaskCount();
}

TEST_P(Tunnel, PoolGrowsByTheRulesOfItsLimits) {
  const struct {
    int max_connections, min_streams, max_streams;
    int streams;
    size_t clients;
  } cases[] = {
      {0, 0, 0, 5, 1},   // the defaults: 5 streams on one connection
      {0, 0, 0, 6, 2},   // and a second for the sixth
      {0, 0, 0, 45, 8},  // never more than 8
      {0, 3, 0, 4, 4},   // not all zero: no defaults, and a new one whenever each is busy
      {0, 0, 10, 11, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {} {} {}", c.max_connections, c.min_streams, c.max_streams, c.streams));
    ClientOptions options = Options();
    options.max_connections = c.max_connections;
    options.min_streams = c.min_streams;
    options.max_streams = c.max_streams;
    const PoolClientPtr pool = Must(PoolClient::New(options));
    std::vector<StreamPtr> streams;
    for (int i = 0; i < c.streams; ++i) streams.push_back(Must(pool->Dial({}, "example.com:80")));
    EXPECT_EQ(pool->ClientCount(), c.clients);
    // A closed stream frees its place: the least loaded client takes the next.
    streams.front()->Close();
    streams.push_back(Must(pool->Dial({}, "example.com:80")));
    EXPECT_EQ(pool->ClientCount(), c.clients);
    for (const StreamPtr& stream : streams) stream->Close();
    pool->Close();
    // A request after it finds no fresh client, which nothing would close.
    EXPECT_FALSE(pool->Dial({}, "example.com:80"));
    EXPECT_EQ(pool->ClientCount(), 0u);
  }
}

// Passes on what the server sends only while `held` is not set: what arrives meanwhile waits.
class HoldingDialer final : public Dialer {
 public:
  // The streams share `held`, so that a reader that outlives the test still finds it.
  explicit HoldingDialer(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    return std::make_shared<Held>(TRY(direct_->DialContext(ctx, network, address)), held_);
  }
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view local, const AddrPort& remote) override {
    return direct_->ListenPacket(ctx, network, local, remote);
  }

 private:
  class Held final : public StreamWrapper {
   public:
    Held(StreamPtr inner, std::shared_ptr<std::atomic<bool>> held)
        : StreamWrapper(std::move(inner)), held_(std::move(held)) {}
    Result<size_t> Read(MutableBytes buffer) override {
      Result<size_t> read = inner_->Read(buffer);
      while (*held_) Sleep(10ms);
      return read;
    }
    Status WaitReadable() override {
      Status readable = inner_->WaitReadable();
      while (*held_) Sleep(10ms);
      return readable;
    }

   private:
    const std::shared_ptr<std::atomic<bool>> held_;
  };

  const DialerPtr direct_ = dialer::NewDialer({});
  const std::shared_ptr<std::atomic<bool>> held_;
};

// The stream that waits for the server's answer is the same over HTTP/3, so HTTP/2 shows it.
class TunnelOverHttp2 : public Tunnel {};
INSTANTIATE_TEST_SUITE_P(, TunnelOverHttp2, testing::Values(false),
                         [](const auto&) { return "http2"; });

// A read deadline that the caller sets while the first read waits for the server's answer holds
// for the reads after it.
TEST_P(TunnelOverHttp2, AReadDeadlineSetWhileTheAnswerIsAwaitedHolds) {
  const auto held = std::make_shared<std::atomic<bool>>(false);
  ClientOptions options = Options();
  options.dialer = std::make_shared<HoldingDialer>(held);
  const std::shared_ptr<Client> client = Must(Client::New(options));
  const StreamPtr first = Must(client->Dial({}, "example.com:443"));
  ASSERT_OK(test::CheckEcho(*first, 1000));
  *held = true;
  const StreamPtr stream = Must(client->Dial({}, "example.com:443"));
  Result<size_t> read = size_t(0);
  std::atomic<bool> done = false;
  TaskGroup tasks;
  tasks.Spawn([&] {
    uint8_t byte;
    read = stream->Read({&byte, 1});
    done = true;
  });
  Sleep(200ms);
  stream->SetReadDeadline(After(1s));
  Sleep(100ms);
  *held = false;
  tasks.Spawn([&] {
    if (!test::WaitFor([&] { return done.load(); }, 5s)) stream->Close();
  });
  tasks.Wait();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().IsTimeout()) << read.error().text();
  first->Close();
  stream->Close();
  client->Close();
}

TEST(Client, RefusesAnAlpnListWithoutTheCarriersProtocol) {
  auto tls = std::make_shared<carrier::TLSConfig>();
  tls->next_protos = {"h2", "http/1.1"};
  EXPECT_EQ(test::ErrorText(Client::New({.tls = tls, .quic = true})), "require alpn h3");
  tls->next_protos = {};
  ASSERT_OK(Client::New({.tls = tls, .quic = true}));
  EXPECT_EQ(tls->next_protos, std::vector<std::string>{"h3"});
}

}  // namespace
}  // namespace kestrune::trusttunnel
