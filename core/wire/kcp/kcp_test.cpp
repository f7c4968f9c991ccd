#include "core/wire/kcp/kcp.h"

#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task_group.h"
#include "core/wire/kcp/fec.h"
#include "core/wire/kcp/packet_cipher.h"
#include "core/wire/kcp/session.h"
#include "core/wire/mux/yamux.h"
#include "platform/random.h"
#include "tests/support/hex.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::kcp {
namespace {

using namespace test;

Bytes Segment(uint32_t conv, uint8_t cmd, uint32_t ts, uint32_t sn, uint32_t una, ByteView data) {
  Bytes bytes(kSegmentHeaderSize);
  StoreLittleEndian<uint32_t>(bytes, conv);
  bytes[4] = cmd;
  StoreLittleEndian<uint16_t>(MutableBytes(bytes).subspan(6), 32);
  StoreLittleEndian<uint32_t>(MutableBytes(bytes).subspan(8), ts);
  StoreLittleEndian<uint32_t>(MutableBytes(bytes).subspan(12), sn);
  StoreLittleEndian<uint32_t>(MutableBytes(bytes).subspan(16), una);
  StoreLittleEndian<uint32_t>(MutableBytes(bytes).subspan(20), uint32_t(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

TEST(Kcp, AcknowledgesAsPeersExpect) {
  std::vector<Bytes> sent;
  Kcp kcp(0x01020304,
          [&](ByteView datagram) { sent.emplace_back(datagram.begin(), datagram.end()); });
  kcp.SetWindow(32, 134);
  bool moved = false;
  for (uint32_t sn = 0; sn <= 5; ++sn) {
    ASSERT_TRUE(kcp.Input(Segment(0x01020304, 81, sn == 5 ? 1000 : 7, sn, 0, AsBytes("x")), true, 0,
                          moved));
  }
  kcp.Flush(0, true);
  // Everything below the cumulative point goes unsaid but for the newest.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Hex("04030201 52 00 8000 e8030000 05000000 06000000 00000000"));

  std::array<uint8_t, 16> read{};
  EXPECT_EQ(kcp.Receive(read), 6u);
  EXPECT_EQ(AsText(ByteView(read).first(6)), "xxxxxx");
}

TEST(Kcp, RefusesForeignAndMalformedSegments) {
  Kcp kcp(7, [](ByteView) {});
  bool moved = false;
  const Bytes good = Segment(7, 81, 0, 0, 0, AsBytes("hello"));
  Bytes long_length = good;
  long_length[20] = 6;
  Bytes bad_command = good;
  bad_command[4] = 80;
  for (const Bytes& refused : {Segment(8, 81, 0, 0, 0, {}), long_length, bad_command}) {
    EXPECT_FALSE(kcp.Input(refused, true, 0, moved));
  }
  // Any cut of a good datagram is refused or taken as far as it is whole, and nothing breaks.
  for (size_t cut = 0; cut < good.size(); ++cut)
    (void)kcp.Input(ByteView(good).first(cut), true, 0, moved);
  EXPECT_EQ(kcp.Readable(), 0u);
  EXPECT_TRUE(kcp.Input(good, true, 0, moved));
  EXPECT_EQ(kcp.Readable(), 5u);
}

// A data segment with nothing in it takes its place in the order and no room in the window: a
// window's worth of them would shut it for good, with nothing to read that would open it again.
TEST(Kcp, ADataSegmentWithNothingInItHoldsNoRoomInTheWindow) {
  std::vector<Bytes> sent;
  Kcp kcp(7, [&](ByteView datagram) { sent.emplace_back(datagram.begin(), datagram.end()); });
  bool moved = false;
  for (uint32_t sn = 0; sn < 100; ++sn) {
    ASSERT_TRUE(kcp.Input(Segment(7, 81, 0, sn, 0, {}), true, 0, moved));
  }
  ASSERT_TRUE(kcp.Input(Segment(7, 81, 0, 100, 0, AsBytes("hello")), true, 0, moved));
  EXPECT_EQ(kcp.Readable(), 5u);
  kcp.Flush(0, true);
  ASSERT_EQ(sent.size(), 1u);
  const ByteView ack(sent[0]);
  EXPECT_EQ(LoadLittleEndian<uint16_t>(ack.subspan(6)), 31u) << "the window left";
  EXPECT_EQ(LoadLittleEndian<uint32_t>(ack.subspan(16)), 101u) << "what was received in order";
}

TEST(Kcp, AnAcknowledgementsEchoedTimeSetsTheTimeOutWithinItsBounds) {
  // The echoed time is whatever the peer puts there, however far from the present.
  struct Case {
    uint32_t now;
    uint32_t echoed;
    uint32_t time_out;
  };
  for (const Case& c : {Case{5000, 4000, 3000}, Case{5000, 6000, 200}, Case{70000, 0, 60000},
                        Case{0x7fffffff, 0, 60000}, Case{0, 0x80000001, 60000}}) {
    SCOPED_TRACE(testing::Message() << c.now << " " << c.echoed);
    size_t pushes = 0;
    Kcp kcp(7, [&](ByteView datagram) { pushes += datagram[4] == 81; });
    kcp.SetNoDelay(0, 100, 0, true);
    bool moved = false;
    ASSERT_TRUE(kcp.Input(Segment(7, 82, c.echoed, 9, 0, {}), true, c.now, moved));
    kcp.Send(AsBytes("x"));
    kcp.Flush(c.now);
    ASSERT_EQ(pushes, 1u);
    kcp.Flush(c.now + c.time_out - 1);
    EXPECT_EQ(pushes, 1u);
    kcp.Flush(c.now + c.time_out);
    EXPECT_EQ(pushes, 2u);
  }
}

TEST(ReedSolomon, RebuildsAnyLostDataShards) {
  const ReedSolomon code = Must(ReedSolomon::New(10, 3));
  std::vector<Bytes> shards;
  for (int i = 0; i < 13; ++i) shards.push_back(PatternBytes(100, i));
  std::vector<ByteView> data(shards.begin(), shards.begin() + 10);
  std::vector<MutableBytes> parity(shards.begin() + 10, shards.end());
  code.Encode(data, parity);
  const std::vector<std::vector<size_t>> losses = {{0}, {9}, {0, 5, 9}, {1, 10, 12}, {2, 3}};
  for (const auto& lost : losses) {
    std::vector<bool> present(13, true);
    for (size_t index : lost) present[index] = false;
    std::vector<ByteView> given(shards.begin(), shards.end());
    std::vector<Bytes> rebuilt(10, Bytes(100));
    std::vector<MutableBytes> targets(rebuilt.begin(), rebuilt.end());
    ASSERT_TRUE(code.ReconstructData(given, present, targets));
    for (size_t index : lost) {
      if (index < 10) {
        EXPECT_EQ(rebuilt[index], shards[index]) << index;
      }
    }
  }
  std::vector<bool> present(13, true);
  present[0] = present[1] = present[2] = present[3] = false;
  std::vector<ByteView> given(shards.begin(), shards.end());
  std::vector<Bytes> rebuilt(10, Bytes(100));
  std::vector<MutableBytes> targets(rebuilt.begin(), rebuilt.end());
  EXPECT_FALSE(code.ReconstructData(given, present, targets));
  EXPECT_FALSE(ReedSolomon::New(200, 57));
}

TEST(Fec, GroupsRebuildLostPacketsAndTornShardsAreHarmless) {
  FecEncoder encoder(Must(ReedSolomon::New(3, 2)));
  std::vector<Buffer> packets;
  const std::vector<Bytes> kcp = {PatternBytes(40, 1), PatternBytes(90, 2), PatternBytes(10, 3)};
  for (const Bytes& bytes : kcp) encoder.Encode(bytes, 0, packets);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 8), Hex("00000000 f100 2a00"));
  EXPECT_EQ(LoadLittleEndian<uint16_t>(packets[3].view().subspan(4)), kFecParity);

  FecDecoder decoder(Must(ReedSolomon::New(3, 2)));
  std::vector<Buffer> rebuilt;
  for (size_t i : {1, 3}) {
    // Cut short, a shard must not get in the way of the whole one.
    for (size_t cut = 0; cut < 7; ++cut) {
      FecDecoder torn(Must(ReedSolomon::New(3, 2)));
      std::vector<Buffer> ignored;
      torn.Decode(packets[i].view().first(cut), ignored);
    }
    decoder.Decode(packets[i], rebuilt);
  }
  EXPECT_TRUE(rebuilt.empty());
  decoder.Decode(packets[4], rebuilt);
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(Bytes(rebuilt[0].begin(), rebuilt[0].end()), kcp[0]);
  EXPECT_EQ(Bytes(rebuilt[1].begin(), rebuilt[1].end()), kcp[2]);
  decoder.Decode(packets[0], rebuilt);
  EXPECT_EQ(rebuilt.size(), 2u);
}

constexpr CipherKind kKinds[] = {
    CipherKind::kAes,       CipherKind::kAes128,   CipherKind::kAes192,  CipherKind::kAes128Gcm,
    CipherKind::kSalsa20,   CipherKind::kBlowfish, CipherKind::kTwofish, CipherKind::kCast5,
    CipherKind::kTripleDes, CipherKind::kTea,      CipherKind::kXtea,    CipherKind::kXor,
    CipherKind::kNone,      CipherKind::kNull};

TEST(PacketCipher, EveryKindOpensWhatItSealsAndDropsTheRest) {
  const Bytes key = PatternBytes(32, 9);
  const Bytes payload = PatternBytes(1000, 4);
  for (const CipherKind kind : kKinds) {
    SCOPED_TRACE(int(kind));
    PacketCipherPtr sealer = Must(NewPacketCipher(kind, key));
    const PacketCipherPtr opener = sealer->Clone();
    Bytes datagram(sealer->header_size() + payload.size() + sealer->trailer_size());
    CopyBytes(MutableBytes(datagram).subspan(sealer->header_size()), payload);
    sealer->Seal(datagram);
    if (kind != CipherKind::kNull && kind != CipherKind::kNone) {
      EXPECT_NE(
          Bytes(datagram.begin() + sealer->header_size(), datagram.end() - sealer->trailer_size()),
          payload);
    }
    Bytes copy = datagram;
    const std::optional<MutableBytes> opened = opener->Open(copy);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), payload);
    if (kind == CipherKind::kNull) continue;
    Bytes tampered = datagram;
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_FALSE(opener->Open(tampered));
    for (const size_t cut : {size_t(0), size_t(5), sealer->header_size() - 1}) {
      Bytes short_one(datagram.begin(), datagram.begin() + cut);
      EXPECT_FALSE(opener->Open(short_one));
    }
  }
}

// Echoes on the first session that a listener accepts, until Stop. An accepted session learns of
// its peer's close only by its time-outs, which one with nothing left in flight never meets, and of
// its listener's only when it next sends: Stop closes it, or else the echo could wait for ever.
class EchoOfFirstSession {
 public:
  explicit EchoOfFirstSession(const ListenerPtr& listener, std::optional<Tuning> tuning = {}) {
    (void)tasks_.Spawn([this, listener, tuning] {
      const SessionPtr session = Must(listener->Accept());
      if (tuning) session->Tune(*tuning);
      {
        const std::lock_guard lock(mutex_);
        accepted_ = session;
        if (stopped_) session->Close();
      }
      Echo(session);
    });
  }
  ~EchoOfFirstSession() { Stop(); }

  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      if (accepted_) accepted_->Close();
    }
    tasks_.Wait();
    accepted_ = nullptr;
  }

 private:
  std::mutex mutex_;
  SessionPtr accepted_;
  bool stopped_ = false;
  TaskGroup tasks_;
};

// With a rate limit, the datagrams that the ticks, the acknowledgements and the writer send, each
// on a task of its own, share its pace, and tuning a session that runs already is safe. An MTU
// that leaves no room under the cipher's and error correction's headers is refused.
TEST(KcpSession, CarriesMegabytesBothWaysOverALossyLink) {
  const LeakCheck leaks;
  constexpr size_t kSize = 2 << 20;
  const struct {
    CipherKind cipher;
    size_t data, parity;
    int loss;
    uint32_t rate = 0;
    size_t mtu = 1350;
  } cases[] = {{CipherKind::kAes, 10, 3, 0},
               {CipherKind::kNull, 0, 0, 5},
               {CipherKind::kAes128Gcm, 10, 3, 5},
               {CipherKind::kAes128Gcm, 0, 0, 0, 16 << 20},
               {CipherKind::kAes, 10, 3, 0, 0, 20}};
  for (const auto& row : cases) {
    SCOPED_TRACE(fmt::format("cipher {}, rate {}, mtu {}", int(row.cipher), row.rate, row.mtu));
    const Carriage carriage{Must(NewPacketCipher(row.cipher, PatternBytes(32))), row.data,
                            row.parity};
    const Tuning tuning{.nodelay = 1,
                        .interval_ms = 10,
                        .resend = 2,
                        .no_congestion = true,
                        .send_window = 256,
                        .receive_window = 256,
                        .mtu = row.mtu,
                        .rate_limit = row.rate};
    const PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
    const ListenerPtr listener =
        Listener::Listen(std::make_shared<LossySocket>(server_socket, row.loss), carriage);
    EchoOfFirstSession echo(listener, tuning);
    const SessionPtr client =
        Must(Session::Dial(std::make_shared<LossySocket>(Must(ListenUdp(Loopback())), row.loss),
                           server_socket->LocalAddr(), uint32_t(platform::FastRandom()), carriage));
    client->Tune(tuning);
    const TimePoint start = Now();
    EXPECT_OK(CheckEcho(*client, kSize));
    if (row.rate > 0) {
      EXPECT_GE(Now() - start, 1s * kSize / row.rate);
    }
    client->Close();
    echo.Stop();
    listener->Close();
  }
}

// A datagram that the system refuses to send, as a firewall that drops it on the way out does, is
// lost like any other and goes again: the session and its stream go on, at both ends.
TEST(KcpSession, TakesADatagramThatTheSystemRefusesAsLost) {
  const LeakCheck leaks;
  const Carriage carriage{Must(NewPacketCipher(CipherKind::kAes, PatternBytes(32)))};
  const PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
  const ListenerPtr listener =
      Listener::Listen(std::make_shared<RefusingSocket>(server_socket, 10), carriage);
  const Tuning tuning{.nodelay = 1, .interval_ms = 10};
  EchoOfFirstSession echo(listener, tuning);
  const SessionPtr client =
      Must(Session::Dial(std::make_shared<RefusingSocket>(Must(ListenUdp(Loopback())), 10),
                         server_socket->LocalAddr(), 1, carriage));
  client->Tune(tuning);
  EXPECT_OK(CheckEcho(*client, 1 << 20));
  client->Close();
  echo.Stop();
  listener->Close();
}

// A session over a conversation counts its peer's patience from the peer's acknowledgements, which
// tell what the path has taken of the datagrams that the socket took at once: a stream opened
// behind an upload through a slow path is waited for while the path drains, and the session ends
// once it takes nothing.
TEST(KcpSession, ASessionOverItWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  const Carriage carriage{Must(NewPacketCipher(CipherKind::kAes, PatternBytes(32)))};
  const ListenerPtr listener = Listener::Listen(Must(ListenUdp(Loopback())), carriage);
  const auto uplink = std::make_shared<SlowPackets>(Must(ListenUdp(Loopback())), 4 << 10);
  ExpectYamuxPatienceThroughASlowUpload(Must(Session::Dial(uplink, listener->Addr(), 1, carriage)),
                                        *uplink, [&] { return listener->Accept(); });
  listener->Close();
}

// A listener that comes back on the same port, as after a restart, knows none of the
// conversations of the one before it. Adopting one from its middle would acknowledge what it can
// never deliver, and keep its peer sending into nothing.
TEST(KcpSession, AListenerInTheOldOnesPlaceAdoptsNoneOfItsConversations) {
  const LeakCheck leaks;
  const Carriage carriage{Must(NewPacketCipher(CipherKind::kAes, PatternBytes(32)))};
  PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
  const AddrPort server = server_socket->LocalAddr().endpoint();
  ListenerPtr listener = Listener::Listen(server_socket, carriage);
  EchoOfFirstSession echo(listener);
  const SessionPtr client = Must(Session::Dial(Must(ListenUdp(Loopback())), server,
                                               uint32_t(platform::FastRandom()), carriage));
  client->Tune({.nodelay = 1, .interval_ms = 10});
  EXPECT_OK(CheckEcho(*client, 10000));
  listener->Close();
  echo.Stop();

  listener = Listener::Listen(Must(ListenUdpAgain(server)), carriage);
  std::atomic<bool> adopted = false;
  TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([&] { adopted = bool(listener->Accept()); }));
  client->SetDeadline(After(30s));
  ASSERT_OK(client->Write(AsBytes("anyone there?")));
  std::array<uint8_t, 16> buffer;
  EXPECT_TRUE(FailedWith(client->Read(buffer), kErrDeadLink));
  listener->Close();
  tasks.Wait();
  EXPECT_FALSE(adopted);
}

}  // namespace
}  // namespace kestrune::kcp
