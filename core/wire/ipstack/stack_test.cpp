#include "core/wire/ipstack/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/reassembly.h"
#include "tests/support/lossy/lossy_device.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::ipstack {
namespace {

using namespace std::chrono_literals;

const IpAddr kClient4 = IpAddr::V4(10, 0, 0, 1);
const IpAddr kClient6 = *IpAddr::Parse("fd00::1");
const AddrPort kServer{IpAddr::V4(198, 51, 100, 7), 443};

struct Pair {
  StackPtr client;
  StackPtr server;
  // Shared with the tasks of accepted connections, which may outlive the pair.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  // Closing waits for the stacks' own tasks, so that no handler runs after the test.
  ~Pair() {
    client->Close();
    server->Close();
  }
};

// A client stack with its own addresses, joined to a server stack that terminates every connection
// and echoes it.
std::unique_ptr<Pair> MakePair(StackOptions server = {}, StackOptions client = {}, int loss = 0,
                               int reorder = 0, size_t mtu = 1500) {
  auto pair = std::make_unique<Pair>();
  auto [a, b] = MakeDevicePair(mtu, 4096);
  if (loss > 0 || reorder > 0) {
    a = test::WithLoss(a, loss, reorder);
    b = test::WithLoss(b, loss, reorder);
  }
  if (client.addresses.empty()) client.addresses = {kClient4, kClient6};
  if (!server.accept_tcp) {
    server.accept_tcp = [accepted = pair->accepted](StreamPtr conn) {
      ++*accepted;
      test::Echo(conn);
      conn->Close();
    };
  }
  pair->client = test::Must(Stack::Start(a, std::move(client)));
  pair->server = test::Must(Stack::Start(b, std::move(server)));
  return pair;
}

Context Soon() { return Context().WithTimeout(10s); }

TEST(StackTest, EchoesMegabytesOverTcp) {
  const auto pair = MakePair();
  const StreamPtr conn = test::Must(pair->client->DialTcp(Soon(), kServer));
  EXPECT_EQ(conn->RemoteAddr(), NetAddr(kServer));
  EXPECT_TRUE(conn->LocalAddr().ip() == kClient4);
  EXPECT_OK(test::CheckEcho(*conn, 8 << 20));
  conn->Close();
  EXPECT_EQ(*pair->accepted, 1);
}

// Connections on several loops queue packets for the device at once, and each leaves the waking of
// the device's writer to the first that found its queue empty: none may be left waiting.
TEST(StackTest, EchoesOnSeveralConnectionsAtOnce) {
  const auto pair = MakePair();
  constexpr int kConnections = 6;
  std::atomic<int> echoed = 0;
  TaskGroup conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.Spawn(
        [&] {
          const Result<StreamPtr> conn = pair->client->DialTcp(Soon(), kServer);
          if (!conn) return;
          (*conn)->SetDeadline(After(20s));
          if (test::CheckEcho(**conn, 2 << 20)) ++echoed;
          (*conn)->Close();
        },
        Placement::kNextLoop);
  }
  conns.Wait();
  EXPECT_EQ(echoed, kConnections);
}

// Passes packets on, and counts the TCP segments written that begin below the end of one written
// before them.
class OrderWatch final : public PacketDevice {
 public:
  explicit OrderWatch(PacketDevicePtr device) : device_(std::move(device)) {}

  Result<Buffer> ReadPacket() override { return device_->ReadPacket(); }
  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    return device_->ReadPackets(packets);
  }
  Status WritePacket(ByteView packet) override {
    Watch(packet);
    return device_->WritePacket(packet);
  }
  Status WriteOwnedPackets(std::span<Buffer> packets) override {
    for (const Buffer& packet : packets) Watch(packet.view());
    return device_->WriteOwnedPackets(packets);
  }
  void Close() override { device_->Close(); }
  size_t Mtu() const override { return device_->Mtu(); }

  std::atomic<int> behind = 0;

 private:
  void Watch(ByteView packet) {
    const Result<IpPacket> ip = ParseIp(packet);
    const Result<TcpSegment> tcp = ip ? ParseTcp(*ip) : Result<TcpSegment>(Fail("not IP"));
    if (!tcp || tcp->payload.empty()) return;
    const uint32_t end = tcp->seq + static_cast<uint32_t>(tcp->payload.size());
    if (sent_ && static_cast<int32_t>(tcp->seq - *sent_) < 0) ++behind;
    if (!sent_ || static_cast<int32_t>(end - *sent_) > 0) sent_ = end;
  }

  const PacketDevicePtr device_;
  std::optional<uint32_t> sent_;
};

// The writer's segments and those that acknowledgments let out are made on different tasks; they
// leave in the order they were made, since any that overtakes another looks lost to the peer.
TEST(StackTest, SendsSegmentsInTheOrderTheyWereMade) {
  auto [a, b] = MakeDevicePair(1500, 64, WhenFull::kWait);
  const auto watch = std::make_shared<OrderWatch>(a);
  Pair pair;
  pair.client = test::Must(Stack::Start(watch, {.addresses = {kClient4}}));
  pair.server = test::Must(Stack::Start(b, {.accept_tcp = [](StreamPtr conn) {
                                          Bytes buffer(65536);
                                          while (conn->Read(buffer)) {
                                          }
                                        }}));
  const StreamPtr conn = test::Must(pair.client->DialTcp(Soon(), kServer));
  // A writer that keeps the buffer short, so that it often finds room in the window that
  // acknowledgments opened just before.
  const Bytes piece(30000, 'x');
  for (int i = 0; i < 4000; ++i) {
    ASSERT_OK(conn->Write(piece));
    std::this_thread::sleep_for(50us);
  }
  conn->Close();
  // A retransmission goes back on purpose.
  EXPECT_LE(watch->behind, static_cast<int>(pair.client->Stats().retransmitted));
}

TEST(StackTest, EchoesOverIpv6AndAFatLink) {
  const auto pair = MakePair({}, {}, 0, 0, 9000);
  const StreamPtr conn =
      test::Must(pair->client->DialTcp(Soon(), {*IpAddr::Parse("2001:db8::5"), 80}));
  EXPECT_OK(test::CheckEcho(*conn, 2 << 20));
}

TEST(StackTest, DeliversEveryByteDespiteLossAndReordering) {
  const auto pair = MakePair({}, {}, 50, 20);
  std::vector<std::thread> clients;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      const Result<StreamPtr> conn = pair->client->DialTcp(Context().WithTimeout(30s), kServer);
      if (conn && test::CheckEcho(**conn, 1 << 20)) ++good;
      if (conn) (*conn)->Close();
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good, 8);
  EXPECT_GT(pair->client->Stats().retransmitted + pair->server->Stats().retransmitted, 0u);
}

// A stack that thinks its link wider than the peer's keeps its segments, SACK blocks and all,
// within the MSS that the peer offered.
TEST(StackTest, StaysWithinThePeersSegmentSizeWhenItAcknowledgesSelectively) {
  // Counts what the wider side offers beyond the narrow link.
  class Measured final : public PacketDevice {
   public:
    explicit Measured(PacketDevicePtr inner) : inner_(std::move(inner)) {}
    Result<Buffer> ReadPacket() override { return inner_->ReadPacket(); }
    Status WritePacket(ByteView packet) override {
      if (packet.size() > 1280) ++oversized;
      return inner_->WritePacket(packet);
    }
    void Close() override { inner_->Close(); }
    size_t Mtu() const override { return 1500; }
    std::atomic<int> oversized = 0;

   private:
    const PacketDevicePtr inner_;
  };
  auto [a, b] = MakeDevicePair(1280, 4096);
  const auto measured = std::make_shared<Measured>(test::WithLoss(b, 20, 20));
  const StackPtr client =
      test::Must(Stack::Start(test::WithLoss(a, 20, 20), {.addresses = {kClient4}, .mtu = 1280}));
  const StackPtr server = test::Must(Stack::Start(measured, {.accept_tcp = [](StreamPtr conn) {
                                                    test::Echo(conn);
                                                    conn->Close();
                                                  }}));
  const StreamPtr conn = test::Must(client->DialTcp(Context().WithTimeout(30s), kServer));
  EXPECT_OK(test::CheckEcho(*conn, 1 << 20));
  conn->Close();
  EXPECT_EQ(measured->oversized.load(), 0);
  client->Close();
  server->Close();
}

// A peer that speaks raw packets, to see what the stack puts on the wire.
class RawPeer {
 public:
  explicit RawPeer(StackOptions options, size_t mtu = 1500) {
    auto [ours, theirs] = MakeDevicePair(mtu);
    device_ = theirs;
    stack_ = test::Must(Stack::Start(ours, std::move(options)));
  }
  ~RawPeer() { stack_->Close(); }

  StackStats Stats() const { return stack_->Stats(); }

  void Send(const TcpSegment& header, ByteView payload = {}) {
    const ByteView parts[] = {payload};
    ASSERT_OK(device_->WritePacket(BuildTcp(kClient4, kServer.addr, header, parts).view()));
  }
  TcpSegment Receive() {
    packet_ = test::Must(device_->ReadPacket());
    ip_ = test::Must(ParseIp(packet_.view()));
    return test::Must(ParseTcp(ip_));
  }

  // Opens a connection to the server from port 40000, offering `window`, with its first byte of
  // data at 101: the stack's SYN-ACK.
  TcpSegment Open(uint16_t window) {
    Send({.source_port = 40000,
          .destination_port = kServer.port,
          .seq = 100,
          .flags = kTcpSyn,
          .window = window});
    return Receive();
  }
  // A segment of that connection.
  void SendOnIt(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, ByteView payload = {}) {
    Send({.source_port = 40000,
          .destination_port = kServer.port,
          .seq = seq,
          .ack = ack,
          .flags = flags,
          .window = window},
         payload);
  }

 private:
  PacketDevicePtr device_;
  StackPtr stack_;
  Buffer packet_;
  IpPacket ip_;
};

TEST(StackTest, ClampsTheSegmentSizeAndOffersItsOptions) {
  RawPeer peer({.accept_tcp = [](StreamPtr conn) { (void)conn->Write(AsBytes("hi")); }}, 1280);
  peer.Send({.source_port = 40000,
             .destination_port = kServer.port,
             .seq = 100,
             .flags = kTcpSyn,
             .window = 65535,
             .mss = 8960,
             .window_scale = 7,
             .sack_permitted = true});
  const TcpSegment syn_ack = peer.Receive();
  EXPECT_TRUE(syn_ack.Has(kTcpSyn) && syn_ack.Has(kTcpAck));
  EXPECT_EQ(syn_ack.ack, 101u);
  EXPECT_EQ(syn_ack.mss, 1280 - 40);
  EXPECT_TRUE(syn_ack.window_scale.has_value());
  EXPECT_TRUE(syn_ack.sack_permitted);

  // Data from the accepted connection, then a reset for a segment of no connection.
  peer.SendOnIt(101, syn_ack.seq + 1, kTcpAck, 1000);
  const TcpSegment data = peer.Receive();
  EXPECT_EQ(AsText(data.payload), "hi");
  EXPECT_EQ(data.seq, syn_ack.seq + 1);
  peer.Send({.source_port = 40001, .destination_port = 80, .seq = 5, .ack = 9, .flags = kTcpAck});
  TcpSegment reset = peer.Receive();
  while (reset.destination_port != 40001) reset = peer.Receive();
  EXPECT_TRUE(reset.Has(kTcpRst));
  EXPECT_EQ(reset.seq, 9u);
}

// A connection that the raw peer opens from port 40000 with a window of 100 bytes, and on which the
// stack's side writes 1000 bytes at once.
struct OpenedWithSmallWindow {
  OpenedWithSmallWindow() : syn_ack(peer.Open(100)) {}

  Channel<StreamPtr> accepted{1};
  RawPeer peer{{.accept_tcp = [this](StreamPtr conn) {
    (void)conn->Write(Bytes(1000, 'x'));
    (void)accepted.TrySend(conn);
  }}};
  TcpSegment syn_ack;
};

// A fast retransmission repeats what was sent and no more: bytes past it would be acknowledged
// beyond what the sender knows it sent, and it would ignore every later ACK, window updates too.
TEST(StackTest, RetransmitsNoFurtherThanWasSent) {
  OpenedWithSmallWindow opened;
  RawPeer& peer = opened.peer;
  Channel<StreamPtr>& accepted = opened.accepted;
  const TcpSegment& syn_ack = opened.syn_ack;
  const TcpSegment ack{.source_port = 40000,
                       .destination_port = kServer.port,
                       .seq = 101,
                       .ack = syn_ack.seq + 1,
                       .flags = kTcpAck,
                       .window = 100};
  peer.Send(ack);
  const TcpSegment first = peer.Receive();
  ASSERT_EQ(first.payload.size(), 100u);
  for (int i = 0; i < 3; ++i) peer.Send(ack);
  const TcpSegment again = peer.Receive();
  EXPECT_EQ(again.seq, first.seq);
  EXPECT_EQ(again.payload.size(), 100u);
  const StreamPtr conn = test::Must(accepted.Receive(Soon()));
  conn->Close();
}

// While the peer's window is shut it takes no byte past its edge, the probe's byte neither, and it
// drops a segment that starts past it unread. Our acknowledgments of what it sends must start at
// its edge, or it never learns that its data came and both ends wait on their timers.
TEST(StackTest, AcknowledgesFromThePeersEdgeAfterProbingItsClosedWindow) {
  OpenedWithSmallWindow opened;
  RawPeer& peer = opened.peer;
  Channel<StreamPtr>& accepted = opened.accepted;
  const TcpSegment& syn_ack = opened.syn_ack;
  const uint32_t edge = syn_ack.seq + 1;
  peer.SendOnIt(101, edge, kTcpAck, 0);
  const TcpSegment probe = peer.Receive();
  ASSERT_EQ(probe.seq, edge);
  ASSERT_EQ(probe.payload.size(), 1u);
  // The probe is refused; the peer sends data with its window still shut.
  peer.SendOnIt(101, edge, kTcpAck, 0, AsBytes("hello"));
  TcpSegment ack = peer.Receive();
  while (ack.ack != 106u || !ack.payload.empty()) ack = peer.Receive();
  EXPECT_EQ(ack.seq, edge);
  const StreamPtr conn = test::Must(accepted.Receive(Soon()));
  conn->Close();
}

// Passes packets until cut, then loses them all, as a peer that vanished.
class CuttableDevice final : public PacketDevice {
 public:
  explicit CuttableDevice(PacketDevicePtr inner) : inner_(std::move(inner)) {}
  Result<Buffer> ReadPacket() override { return inner_->ReadPacket(); }
  Status WritePacket(ByteView packet) override {
    return cut ? Status() : inner_->WritePacket(packet);
  }
  void Close() override { inner_->Close(); }
  size_t Mtu() const override { return inner_->Mtu(); }
  std::atomic<bool> cut = false;

 private:
  const PacketDevicePtr inner_;
};

TEST(StackTest, KeepAliveEndsAConnectionWhosePeerVanished) {
  auto [a, b] = MakeDevicePair();
  const auto cuttable = std::make_shared<CuttableDevice>(a);
  Channel<StreamPtr> accepted(1);
  const StackPtr server = test::Must(
      Stack::Start(b, {.accept_tcp = [&](StreamPtr conn) { (void)accepted.TrySend(conn); },
                       .keepalive_idle = 100ms,
                       .keepalive_interval = 50ms,
                       .keepalive_count = 2}));
  const StackPtr client = test::Must(Stack::Start(cuttable, {.addresses = {kClient4}}));
  const StreamPtr conn = test::Must(client->DialTcp(Soon(), kServer));
  const StreamPtr far = test::Must(accepted.Receive(Soon()));
  // While the peer answers, probes keep the idle connection up.
  Sleep(400ms);
  EXPECT_EQ(server->Stats().tcp_connections, 1u);
  cuttable->cut = true;
  Bytes buffer(4);
  far->SetReadDeadline(After(5s));
  EXPECT_TRUE(test::FailedWith(far->Read(buffer), kErrConnectionTimedOut));
  client->Close();
  server->Close();
}

// A connection that the raw peer opens from port 40000, which the stack's side keeps unread.
struct OpenedUnread {
  OpenedUnread() {
    ack = peer.Open(65535).seq + 1;
    peer.SendOnIt(101, ack, kTcpAck, 65535);
    conn = test::Must(accepted.Receive(Soon()));
  }
  // One byte at `seq`, counted from the first byte of data.
  void SendByte(uint32_t seq, uint8_t byte) {
    const Bytes payload = {byte};
    peer.SendOnIt(101 + seq, ack, kTcpAck | kTcpPsh, 65535, payload);
  }
  // Reads the stack's segments up to the one that acknowledges `bytes` of data, so that none is
  // left queued.
  void AwaitAck(uint32_t bytes) {
    while (peer.Receive().ack != 101 + bytes) {
    }
  }

  // Until the stack has read all that the peer sent, the handshake's two included.
  bool AwaitTaken(uint64_t segments) {
    return test::WaitFor([&] { return peer.Stats().packets_in >= segments + 2; }, 10s);
  }

  Channel<StreamPtr> accepted{1};
  RawPeer peer{{.accept_tcp = [this](StreamPtr conn) { (void)accepted.TrySend(conn); }}};
  uint32_t ack = 0;
  StreamPtr conn;
};

// Each segment that came in order was held in a buffer of its own, of 64 bytes and more however
// little it carried: a peer that sent one byte a segment while the reader lagged made the window
// of 256 KiB hold some 30 MB.
TEST(StackTest, HoldsSmallSegmentsTogetherWhileTheReaderLags) {
  OpenedUnread opened;
  const size_t before = Buffer::CountInUse();
  constexpr uint32_t kBytes = 4096;
  for (uint32_t i = 0; i < kBytes; ++i) {
    opened.SendByte(i, static_cast<uint8_t>(i));
    // Within what the device pair queues.
    if (i % 256 == 255) opened.AwaitAck(i + 1);
  }
  EXPECT_EQ(opened.peer.Stats().buffered_bytes, kBytes);
  EXPECT_LT(Buffer::CountInUse(), before + kBytes / 16);
  Bytes read(kBytes);
  ASSERT_OK(ReadFull(*opened.conn, read));
  for (uint32_t i = 0; i < kBytes; ++i) ASSERT_EQ(read[i], static_cast<uint8_t>(i)) << i;
  opened.conn->Close();
}

// Each segment that came out of order, one byte with a gap after it, was kept on its own, some
// 160 bytes of memory a byte, so that the window of 256 KiB could hold 20 MB of them. Those
// beyond a bound are dropped, for the peer to send again.
TEST(StackTest, HoldsABoundedNumberOfPiecesOutOfOrder) {
  OpenedUnread opened;
  const size_t before = Buffer::CountInUse();
  constexpr uint32_t kBytes = 16384;
  const auto value = [](uint32_t at) { return static_cast<uint8_t>(at % 251); };
  uint64_t sent = 0;
  for (uint32_t at = 1; at < kBytes; at += 2) {
    opened.SendByte(at, value(at));
    if (++sent % 256 == 0) {
      ASSERT_TRUE(opened.AwaitTaken(sent));
    }
  }
  ASSERT_TRUE(opened.AwaitTaken(sent));
  // With the acknowledgments that the device pair queues for the peer, at most 1024 of them.
  EXPECT_LT(Buffer::CountInUse(), before + kBytes / 8);
  // Sent again in order, every byte comes through once and in its place.
  for (uint32_t at = 0; at < kBytes; ++at) {
    opened.SendByte(at, value(at));
    if (++sent % 256 == 0) {
      ASSERT_TRUE(opened.AwaitTaken(sent));
    }
  }
  Bytes read(kBytes);
  ASSERT_OK(ReadFull(*opened.conn, read));
  for (uint32_t at = 0; at < kBytes; ++at) ASSERT_EQ(read[at], value(at)) << at;
  opened.conn->Close();
}

TEST(StackTest, HalfCloseLetsTheOtherSideFinish) {
  const auto pair = MakePair({.accept_tcp = [](StreamPtr conn) {
    const Result<Bytes> request = ReadAll(*conn, 1024);
    if (!request) return conn->Close();
    (void)conn->Write(AsBytes("got "));
    (void)conn->Write(*request);
    conn->Close();
  }});
  const StreamPtr conn = test::Must(pair->client->DialTcp(Soon(), kServer));
  ASSERT_OK(conn->Write(AsBytes("hello")));
  ASSERT_OK(conn->CloseWrite());
  EXPECT_FALSE(conn->Write(AsBytes("more")));
  const Result<Bytes> reply = ReadAll(*conn, 1024);
  ASSERT_OK(reply);
  EXPECT_EQ(AsText(*reply), "got hello");
  conn->Close();
  // Both ends are forgotten once the closing handshake is over.
  EXPECT_TRUE(test::WaitFor([&] { return pair->server->Stats().tcp_connections == 0; }, 5s));
}

TEST(StackTest, RefusesAndResets) {
  // A stack without an acceptor refuses; so does an own address with nothing listening.
  const auto refusing = MakePair({.addresses = {kServer.addr}, .accept_tcp = [](StreamPtr) {}});
  EXPECT_TRUE(test::FailedWith(refusing->client->DialTcp(Soon(), kServer), kErrConnectionRefused));

  // Dropping a connection resets it.
  const auto pair =
      MakePair({.accept_tcp = [](StreamPtr conn) { (void)conn->Write(AsBytes("x")); }});
  const StreamPtr conn = test::Must(pair->client->DialTcp(Soon(), kServer));
  Bytes buffer(16);
  conn->SetReadDeadline(After(5s));
  Result<size_t> read = conn->Read(buffer);
  while (read) read = conn->Read(buffer);
  EXPECT_TRUE(read.error().Is(kErrConnectionReset)) << read.error().text();
  EXPECT_FALSE(conn->Write(AsBytes("after")));
}

// A flood of SYNs that never complete, as a program on the machine may send through the adapter:
// the handshakes under way stay within their bound, and the SYNs beyond it are reset.
TEST(StackTest, HoldsABoundedNumberOfHandshakesUnderAFloodOfSyns) {
  auto [device, far] = MakeDevicePair(1500, 256);
  const StackPtr stack =
      test::Must(Stack::Start(far, {.accept_tcp = [](StreamPtr) {}, .max_tcp_handshakes = 16}));
  TaskGroup watchdog;
  watchdog.Spawn([&, device = device] {
    if (Sleep(watchdog.context(), 10s)) device->Close();
  });
  constexpr uint16_t kSent = 100;
  for (uint16_t port = 1; port <= kSent; ++port) {
    const Buffer syn = BuildTcp(
        kClient4, IpAddr::V4(192, 0, 2, 1),
        {.source_port = port, .destination_port = 80, .seq = 1, .flags = kTcpSyn, .window = 1000},
        {});
    ASSERT_OK(device->WritePacket(syn.view()));
  }
  size_t offered = 0;
  size_t reset = 0;
  while (offered + reset < kSent) {
    const Buffer packet = test::Must(device->ReadPacket());
    const TcpSegment segment = test::Must(ParseTcp(test::Must(ParseIp(packet.view()))));
    (segment.Has(kTcpRst) ? reset : offered) += 1;
  }
  EXPECT_EQ(offered, 16u);
  EXPECT_EQ(reset, kSent - 16u);
  EXPECT_EQ(stack->Stats().tcp_connections, 16u);
  watchdog.Close();
  stack->Close();
}

TEST(StackTest, GivesUpWhenTheDeadlineComesFirst) {
  auto [a, b] = MakeDevicePair();
  const StackPtr client = test::Must(Stack::Start(a, {.addresses = {kClient4}}));
  // Nobody reads the far device.
  const TimePoint start = Now();
  EXPECT_TRUE(test::FailedWith(client->DialTcp(Context().WithTimeout(300ms), kServer),
                               kErrDeadlineExceeded));
  EXPECT_LT(Now() - start, 5s);
  EXPECT_TRUE(test::FailedWith(client->DialTcp(Soon(), {*IpAddr::Parse("2001:db8::5"), 80}),
                               kErrNetworkUnreachable));

  const auto pair = MakePair();
  const StreamPtr conn = test::Must(pair->client->DialTcp(Soon(), kServer));
  conn->SetReadDeadline(After(50ms));
  Bytes buffer(4);
  EXPECT_TRUE(test::FailedWith(conn->Read(buffer), kErrTimeout));
}

TEST(StackTest, CarriesUdpBothWaysWithTheChosenMapping) {
  Channel<UdpDatagram> arrived(16);
  StackOptions server{
      .handle_udp = [&](UdpDatagram datagram) { (void)arrived.TrySend(std::move(datagram)); }};
  for (const bool independent : {false, true}) {
    const auto pair = MakePair(server, {.udp_endpoint_independent = independent});
    const PacketStreamPtr socket = test::Must(pair->client->ListenUdp());
    const AddrPort dns{IpAddr::V4(192, 0, 2, 53), 53};
    ASSERT_OK(socket->WriteTo(AsBytes("query"), dns));
    const UdpDatagram query = test::Must(arrived.Receive(Soon()));
    EXPECT_EQ(AsText(query.payload.view()), "query");
    EXPECT_EQ(query.destination, dns);
    EXPECT_EQ(query.source.addr, kClient4);
    EXPECT_EQ(NetAddr(query.source), socket->LocalAddr());

    // Replies from an address the socket never wrote to pass only with endpoint-independent
    // mapping.
    const AddrPort stranger{IpAddr::V4(192, 0, 2, 99), 53};
    ASSERT_OK(pair->server->WriteUdp(AsBytes("stranger"), stranger, query.source));
    ASSERT_OK(pair->server->WriteUdp(AsBytes("answer"), dns, query.source));
    socket->SetReadDeadline(After(5s));
    Packet reply = test::Must(socket->ReadPacket());
    if (independent) {
      EXPECT_EQ(AsText(reply.data.view()), "stranger");
      EXPECT_EQ(reply.addr, NetAddr(stranger));
      reply = test::Must(socket->ReadPacket());
    }
    EXPECT_EQ(AsText(reply.data.view()), "answer");
    EXPECT_EQ(reply.addr, NetAddr(dns));
    EXPECT_TRUE(test::FailedWith(pair->server->WriteUdp(Bytes(65508), dns, query.source),
                                 kErrMessageTooLong));
    socket->Close();
    EXPECT_TRUE(test::FailedWith(socket->ReadPacket(), kErrClosed));
  }
}

// A datagram that came out of the device in fragments, put together again as a host does: IPv4's
// by the stack's own reassembler, IPv6's by their fragment headers. Every fragment fits the MTU.
struct Reassembled {
  IpAddr source;
  IpAddr destination;
  uint8_t protocol = 0;
  Buffer payload;
  size_t fragments = 0;
  IpPacket View() const {
    return {.source = source,
            .destination = destination,
            .protocol = protocol,
            .payload = payload.view()};
  }
};

Result<Reassembled> ReadFragments(PacketDevice& device, size_t mtu) {
  Reassembler ipv4(1 << 20, 30s);
  std::map<size_t, Bytes> ipv6;
  std::optional<uint32_t> identification;
  size_t total = 0;
  for (size_t count = 1;; ++count) {
    const Buffer packet = TRY(device.ReadPacket());
    const ByteView bytes = packet.view();
    EXPECT_LE(bytes.size(), mtu);
    if (bytes[0] >> 4 == 4) {
      EXPECT_EQ(bytes[6] & 0x40, 0) << "a fragment that must not be fragmented";
      const IpPacket ip = TRY(ParseIp(bytes));
      EXPECT_TRUE(ip.IsFragment());
      if (std::optional<Buffer> whole = ipv4.Add(ip, Now())) {
        return Reassembled{ip.source, ip.destination, ip.protocol, std::move(*whole), count};
      }
      continue;
    }
    if (bytes.size() < 48 || bytes[6] != 44) return Fail("an IPv6 packet that is no fragment");
    const ByteView header = bytes.subspan(40, 8);
    const ByteView data = bytes.subspan(48, LoadBigEndian<uint16_t>(bytes.subspan(4)) - 8);
    const uint16_t field = LoadBigEndian<uint16_t>(header.subspan(2));
    const bool more = (field & 1) != 0;
    EXPECT_TRUE(!more || data.size() % 8 == 0)
        << "a fragment but the last that is not in 8-byte units";
    if (!identification) identification = LoadBigEndian<uint32_t>(header.subspan(4));
    EXPECT_EQ(LoadBigEndian<uint32_t>(header.subspan(4)), *identification);
    ipv6[field & 0xfff8] = Bytes(data.begin(), data.end());
    if (!more) total = (field & 0xfff8) + data.size();
    Bytes whole;
    for (const auto& [offset, piece] : ipv6) {
      if (offset != whole.size()) break;
      whole.insert(whole.end(), piece.begin(), piece.end());
    }
    if (total != 0 && whole.size() == total) {
      return Reassembled{IpAddr::FromBytes(bytes.subspan(8, 16)),
                         IpAddr::FromBytes(bytes.subspan(24, 16)), header[0], Buffer::CopyOf(whole),
                         count};
    }
  }
}

// What the stack writes beyond the device's MTU, a large reply above all, leaves it in fragments
// that no hop may be asked to keep whole: IPv4's at offsets in 8-byte units with More Fragments
// set but on the last, IPv6's behind a fragment header.
TEST(StackTest, FragmentsRepliesLargerThanTheMtu) {
  constexpr size_t kMtu = 1500;
  auto [device, far] = MakeDevicePair(kMtu);
  const StackPtr stack = test::Must(Stack::Start(far, {}));
  TaskGroup watchdog;
  watchdog.Spawn([&, device = device] {
    if (Sleep(watchdog.context(), 10s)) device->Close();
  });
  Bytes payload(4000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  const AddrPort client4{kClient4, 1111};
  const AddrPort client6{kClient6, 1111};
  const AddrPort server4{IpAddr::V4(192, 0, 2, 53), 53};
  const AddrPort server6{*IpAddr::Parse("2001:db8::53"), 53};
  for (const auto& [client, server] : {std::pair{client4, server4}, std::pair{client6, server6}}) {
    SCOPED_TRACE(client.ToString());
    ASSERT_OK(stack->WriteUdp(payload, server, client));
    const Reassembled udp = test::Must(ReadFragments(*device, kMtu));
    EXPECT_GT(udp.fragments, 2u);
    EXPECT_EQ(udp.source, server.addr);
    EXPECT_EQ(udp.destination, client.addr);
    const UdpDatagramView datagram = test::Must(ParseUdp(udp.View()));
    EXPECT_EQ(datagram.source_port, server.port);
    EXPECT_EQ(datagram.destination_port, client.port);
    EXPECT_TRUE(std::ranges::equal(datagram.payload, payload));

    // The answer to a large ping that came in fragments.
    const EchoRequest request{client.addr, server.addr, 7, 9, Buffer::CopyOf(payload)};
    ASSERT_OK(stack->WriteEchoReply(request));
    const Reassembled icmp = test::Must(ReadFragments(*device, kMtu));
    EXPECT_EQ(icmp.source, server.addr);
    const IcmpEcho echo = test::Must(ParseIcmpEcho(icmp.View()));
    EXPECT_FALSE(echo.request);
    EXPECT_EQ(echo.identifier, 7);
    EXPECT_EQ(echo.sequence, 9);
    EXPECT_TRUE(std::ranges::equal(echo.payload, payload));
  }
  EXPECT_TRUE(
      test::FailedWith(stack->WriteUdp(Bytes(65528), server6, client6), kErrMessageTooLong));
  watchdog.Close();
  stack->Close();
}

// A stack on one end of a pair of devices that keeps the datagrams its handler is given, for the
// tests that write packets of their own making on the other end.
struct UdpCatcher {
  UdpCatcher() {
    auto [near, far] = MakeDevicePair();
    device = std::move(near);
    stack = test::Must(Stack::Start(std::move(far), {.handle_udp = [this](UdpDatagram datagram) {
                                      (void)arrived.TrySend(std::move(datagram));
                                    }}));
  }
  UdpCatcher(const UdpCatcher&) = delete;
  ~UdpCatcher() { stack->Close(); }

  Channel<UdpDatagram> arrived{4};
  PacketDevicePtr device;  // where the test writes
  StackPtr stack;
};

// An IPv4 packet whose header says `protocol` and, for a fragment, where its payload goes.
Buffer Rewrite(ByteView packet, uint8_t protocol, size_t offset = 0, size_t size = 0,
               bool more = false) {
  const size_t payload = size != 0 ? size : packet.size() - 20;
  Buffer out(20 + payload);
  const MutableBytes bytes = out.span();
  CopyBytes(bytes, packet.first(20));
  CopyBytes(bytes.subspan(20), packet.subspan(20 + offset, payload));
  StoreBigEndian<uint16_t>(bytes.subspan(2), static_cast<uint16_t>(out.size()));
  StoreBigEndian<uint16_t>(bytes.subspan(6),
                           static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
  bytes[9] = protocol;
  StoreBigEndian<uint16_t>(bytes.subspan(10), 0);
  StoreBigEndian<uint16_t>(bytes.subspan(10), ChecksumFinish(ChecksumAdd(0, bytes.first(20))));
  return out;
}

// Packets that arrive together are parsed before the stack takes its lock, and fragments only
// once they are whole: what is malformed is counted and dropped, and the rest is handled in order.
TEST(StackTest, HandlesABatchOfWholeFragmentedAndMalformedPackets) {
  UdpCatcher catcher;
  auto& [arrived, device, stack] = catcher;
  const AddrPort from{kClient4, 1111};
  const AddrPort to{IpAddr::V4(192, 0, 2, 53), 53};
  const Buffer whole = BuildUdp(from, to, AsBytes("whole"));
  const Buffer big = BuildUdp(from, to, Bytes(1000, 7), 42);
  Buffer corrupt = BuildUdp(from, to, AsBytes("corrupt"));
  corrupt.span().back() ^= 1;
  const Buffer pieces[] = {
      Rewrite(big.view(), kProtocolUdp, 0, 504, true),
      std::move(corrupt),
      Buffer::CopyOf(whole.view()),
      Buffer::CopyOf(whole.view().first(10)),
      Rewrite(big.view(), kProtocolUdp, 504, 504),
      Rewrite(whole.view(), 47),
  };
  std::vector<ByteView> batch;
  for (const Buffer& packet : pieces) batch.push_back(packet.view());
  ASSERT_OK(device->WritePackets(batch));

  const UdpDatagram first = test::Must(arrived.Receive(Soon()));
  EXPECT_EQ(AsText(first.payload.view()), "whole");
  const UdpDatagram second = test::Must(arrived.Receive(Soon()));
  EXPECT_TRUE(std::ranges::equal(second.payload.view(), Bytes(1000, 7)));
  EXPECT_EQ(second.source, from);
  EXPECT_EQ(second.destination, to);
  EXPECT_TRUE(test::WaitFor([&] { return stack->Stats().dropped == 3; })) << stack->Stats().dropped;
  EXPECT_EQ(stack->Stats().packets_in, std::size(pieces));
}

// A UDP packet of IPv6 with destination options of `size` bytes, if any, before its UDP header.
Buffer WithOptions(const Buffer& udp, size_t size) {
  if (size == 0) return Buffer::CopyOf(udp.view());
  Buffer packet(udp.size() + size);
  const MutableBytes bytes = packet.span();
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  CopyBytes(bytes, udp.view().first(40));
  bytes[6] = 60;
  StoreBigEndian<uint16_t>(bytes.subspan(4), static_cast<uint16_t>(packet.size() - 40));
  bytes[40] = kProtocolUdp;
  bytes[41] = static_cast<uint8_t>(size / 8 - 1);
  CopyBytes(bytes.subspan(40 + size), udp.view().subspan(40));
  return packet;
}

// A program's datagram that its own host cut into IPv6 fragments reaches the handler whole, in
// whatever order they come, with the headers that follow the fragment header walked; one whose
// first fragment holds only options, and not the UDP header after them, is dropped.
TEST(StackTest, PutsIpv6FragmentsTogether) {
  UdpCatcher catcher;
  auto& [arrived, device, stack] = catcher;
  const AddrPort from{kClient6, 1111};
  const AddrPort to{*IpAddr::Parse("2001:db8::53"), 53};
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  const Buffer udp = BuildUdp(from, to, payload);
  uint32_t identification = 7;
  for (const size_t options : {0, 16, 2048}) {
    SCOPED_TRACE(options);
    std::vector<Buffer> fragments =
        Fragment(WithOptions(udp, options).view(), 1280, identification++);
    ASSERT_GE(fragments.size(), 3u);
    std::swap(fragments.front(), fragments.back());
    for (const Buffer& fragment : fragments) ASSERT_OK(device->WritePacket(fragment.view()));
    if (options > 1232) {
      EXPECT_TRUE(
          test::FailedWith(arrived.Receive(Context().WithTimeout(200ms)), kErrDeadlineExceeded));
      continue;
    }
    const UdpDatagram datagram = test::Must(arrived.Receive(Soon()));
    EXPECT_EQ(datagram.source, from);
    EXPECT_EQ(datagram.destination, to);
    EXPECT_TRUE(std::ranges::equal(datagram.payload.view(), payload));
  }
}

TEST(StackTest, AnswersOrForwardsEchoRequestsAsTheHandlerSays) {
  Channel<EchoRequest> taken(4);
  const auto pair = MakePair({.handle_echo = [&](EchoRequest& request) {
    if (request.destination.Is6() || request.destination == IpAddr::V4(192, 0, 2, 1))
      return EchoVerdict::kAnswer;
    if (request.destination == IpAddr::V4(192, 0, 2, 2)) return EchoVerdict::kDrop;
    (void)taken.TrySend(std::move(request));
    return EchoVerdict::kTaken;
  }});
  EXPECT_OK(pair->client->Ping(Soon(), IpAddr::V4(192, 0, 2, 1)));
  EXPECT_OK(pair->client->Ping(Soon(), *IpAddr::Parse("2001:db8::1")));
  EXPECT_TRUE(
      test::FailedWith(pair->client->Ping(Context().WithTimeout(200ms), IpAddr::V4(192, 0, 2, 2)),
                       kErrDeadlineExceeded));

  TaskGroup answering;
  answering.Spawn([&] {
    const Result<EchoRequest> request = taken.Receive(Soon());
    if (request) (void)pair->server->WriteEchoReply(*request);
  });
  EXPECT_OK(pair->client->Ping(Soon(), IpAddr::V4(192, 0, 2, 3), 1000));
  answering.Wait();
}

TEST(StackTest, CloseEndsEverything) {
  const auto pair = MakePair();
  const StreamPtr conn = test::Must(pair->client->DialTcp(Soon(), kServer));
  const PacketStreamPtr socket = test::Must(pair->client->ListenUdp(5353));
  EXPECT_TRUE(test::FailedWith(pair->client->ListenUdp(5353), kErrAddressInUse));
  // A connection of a stack that closes was cut, not closed by its user: its reader is told of a
  // reset, as a relay passes it on.
  std::thread reader([&] {
    Bytes buffer(8);
    EXPECT_TRUE(test::FailedWith(conn->Read(buffer), kErrConnectionReset));
  });
  std::this_thread::sleep_for(50ms);
  pair->client->Close();
  reader.join();
  EXPECT_FALSE(conn->Write(AsBytes("late")));
  EXPECT_TRUE(test::FailedWith(socket->ReadPacket(), kErrClosed));
  EXPECT_TRUE(test::FailedWith(pair->client->DialTcp(Soon(), kServer), kErrClosed));
  // The server saw the reset and has forgotten the connection.
  EXPECT_TRUE(test::WaitFor([&] { return pair->server->Stats().tcp_connections == 0; }, 5s));
}

// Takes TCP packets of up to 64 KiB and cuts them at the MTU, as an adapter with offloads does,
// noting the largest it was given.
class CuttingDevice final : public PacketDevice {
 public:
  explicit CuttingDevice(PacketDevicePtr inner) : inner_(std::move(inner)) {}
  Result<Buffer> ReadPacket() override { return inner_->ReadPacket(); }
  Status WritePacket(ByteView packet) override {
    largest = std::max(largest.load(), packet.size());
    if (packet.size() <= Mtu()) return inner_->WritePacket(packet);
    const IpPacket ip = TRY(ParseIp(packet));
    TcpSegment whole = TRY(ParseTcp(ip));
    const size_t piece = Mtu() - (packet.size() - whole.payload.size());
    if (whole.payload.size() % piece != 0 && !whole.Has(kTcpPsh)) ++uneven;
    for (size_t at = 0; at < whole.payload.size(); at += piece) {
      TcpSegment part = whole;
      part.seq = whole.seq + static_cast<uint32_t>(at);
      const ByteView payload[] = {
          whole.payload.subspan(at, std::min(piece, whole.payload.size() - at))};
      if (at + piece < whole.payload.size()) part.flags &= ~(kTcpPsh | kTcpFin);
      TRY(inner_->WritePacket(BuildTcp(ip.source, ip.destination, part, payload).view()));
    }
    return {};
  }
  void Close() override { inner_->Close(); }
  size_t Mtu() const override { return inner_->Mtu(); }
  size_t SegmentLimit() const override { return 65535; }

  std::atomic<size_t> largest = 0;
  std::atomic<int> uneven = 0;  // pieces short of the MTU but for the last of what was written

 private:
  const PacketDevicePtr inner_;
};

// Whole segments go to such a device several at once, but only to a peer that takes segments as
// large as the MTU allows.
TEST(StackTest, HandsSeveralSegmentsAtOnceToADeviceThatCutsThem) {
  for (const size_t peer_mtu : {size_t{9000}, size_t{1500}}) {
    SCOPED_TRACE(peer_mtu);
    auto [a, b] = MakeDevicePair(9000, 4096);
    const auto cutting = std::make_shared<CuttingDevice>(b);
    const StackPtr server = test::Must(Stack::Start(cutting, {.accept_tcp = [](StreamPtr conn) {
                                                      test::Echo(conn);
                                                      conn->Close();
                                                    }}));
    const StackPtr client =
        test::Must(Stack::Start(a, {.addresses = {kClient4, kClient6}, .mtu = peer_mtu}));
    for (const AddrPort to : {kServer, AddrPort{*IpAddr::Parse("2001:db8::5"), 80}}) {
      const StreamPtr conn = test::Must(client->DialTcp(Soon(), to));
      EXPECT_OK(test::CheckEcho(*conn, 4 << 20));
      conn->Close();
    }
    if (peer_mtu == 9000) {
      EXPECT_GT(cutting->largest, 9000u);
    } else {
      EXPECT_LE(cutting->largest, 1500u);
    }
    EXPECT_EQ(cutting->uneven, 0);
    client->Close();
    server->Close();
  }
}

// A link whose writes wait until it is closed, as one with a full send buffer does.
class StuckDevice final : public PacketDevice {
 public:
  Result<Buffer> ReadPacket() override {
    closed_.Wait();
    return Fail(kErrClosed);
  }
  Status WritePacket(ByteView) override {
    closed_.Wait();
    return Fail(kErrClosed);
  }
  void Close() override { closed_.Set(); }
  size_t Mtu() const override { return 1500; }

 private:
  Event closed_;
};

// What a connection wrote just before the stack closed still goes out, FIN and all; but the stack
// doesn't wait for a device that takes nothing.
TEST(StackTest, CloseSendsWhatWasWrittenYetWaitsForNoStuckDevice) {
  Channel<Result<Bytes>> received(1);
  const auto pair = MakePair({.accept_tcp = [&](StreamPtr conn) {
    conn->SetReadDeadline(After(5s));
    (void)received.TrySend(ReadAll(*conn, 1 << 20));
  }});
  const StreamPtr conn = test::Must(pair->client->DialTcp(Soon(), kServer));
  const Bytes sent = test::PatternBytes(4000, 3);
  ASSERT_OK(conn->Write(sent));
  conn->Close();
  pair->client->Close();
  const Result<Bytes> got = test::Must(received.Receive(Soon()));
  ASSERT_OK(got);
  EXPECT_EQ(*got, sent);

  const StackPtr stuck =
      test::Must(Stack::Start(std::make_shared<StuckDevice>(), {.addresses = {kClient4}}));
  EXPECT_FALSE(stuck->DialTcp(Context().WithTimeout(100ms), kServer));
  const TimePoint start = Now();
  stuck->Close();
  EXPECT_LT(Now() - start, 3s);
}

}  // namespace
}  // namespace kestrune::ipstack
