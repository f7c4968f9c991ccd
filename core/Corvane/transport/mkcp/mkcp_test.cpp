#include <random>
#include <set>

#include "core/Corvane/transport/mkcp/dial.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
#include "platform/random.h"
#include "platform/this_process.h"
#include "tests/support/hex.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::mkcp {
namespace {

using namespace test;

Bytes Datagram(PacketHeader header, const Config& config, const std::vector<Segment>& segments) {
  // Several segments in one datagram, as a peer may send them.
  Bytes plain;
  for (const Segment& segment : segments) {
    Bytes one(ByteSize(segment));
    Serialize(segment, one);
    plain.insert(plain.end(), one.begin(), one.end());
  }
  Authenticator auth = Must(Authenticator::New(config));
  Bytes datagram(header.size() + auth.nonce_size() + auth.overhead() + plain.size());
  header.Serialize(MutableBytes(datagram).first(header.size()));
  auth.Seal(MutableBytes(datagram).subspan(header.size()), plain);
  return datagram;
}

// A conversation with no peer, which hands each segment that it sends to `sent`.
ConnPtr ConnSendingSegmentsTo(std::function<void(const Segment&)> sent, const Config& config = {},
                              Conn::Clock clock = nullptr) {
  auto reader =
      std::make_shared<PacketReader>(Must(Authenticator::New(config)), PacketHeader::New(""));
  return Conn::New({}, {}, 7, nullptr,
                   PacketWriter(Must(Authenticator::New(config)), PacketHeader::New(""),
                                [reader, sent = std::move(sent)](ByteView datagram) -> Status {
                                  Bytes copy(datagram.begin(), datagram.end());
                                  for (const Segment& segment : reader->Read(copy)) {
                                    sent(segment);
                                  }
                                  return {};
                                }),
                   config, std::move(clock));
}

// One way between two conversations joined in memory: of what it carries, `loss` in a hundred
// datagrams are lost, and with `reorder` one in four waits for the next.
class Link {
 public:
  Link(const Config& config, int loss, bool reorder, uint32_t seed)
      : reader_(Must(Authenticator::New(config)), PacketHeader::New(config.header)),
        loss_(loss),
        reorder_(reorder),
        chance_(seed) {}

  void Join(const ConnPtr& to) {
    const std::lock_guard lock(mutex_);
    to_ = to;
  }

  // From the sender's writer, which writes one datagram at a time: all but the far end is the
  // sender's alone.
  Status Carry(ByteView datagram) {
    if (int(chance_() % 100) < loss_) return {};
    Bytes bytes(datagram.begin(), datagram.end());
    if (reorder_ && !held_ && chance_() % 4 == 0) {
      held_ = std::move(bytes);
      return {};
    }
    Deliver(std::move(bytes));
    if (held_) Deliver(*std::exchange(held_, std::nullopt));
    return {};
  }

 private:
  void Deliver(Bytes bytes) {
    ConnPtr to;
    {
      const std::lock_guard lock(mutex_);
      to = to_.lock();
    }
    if (to != nullptr) to->Input(reader_.Read(bytes));
  }

  PacketReader reader_;
  const int loss_;
  const bool reorder_;
  std::minstd_rand chance_;
  std::optional<Bytes> held_;
  std::mutex mutex_;
  std::weak_ptr<Conn> to_;
};

// Two conversations so joined, whose numbers and clocks start at `start`.
std::pair<ConnPtr, ConnPtr> JoinedPair(ConversationStart start, const Config& config, int loss,
                                       bool reorder) {
  const auto writer = [&](std::shared_ptr<Link> link) {
    return PacketWriter(Must(Authenticator::New(config)), PacketHeader::New(config.header),
                        [link](ByteView datagram) { return link->Carry(datagram); });
  };
  const uint32_t seed = start.number ^ start.time;
  const auto to_b = std::make_shared<Link>(config, loss, reorder, seed);
  const auto to_a = std::make_shared<Link>(config, loss, reorder, seed + 1);
  const ConnPtr a = Conn::New({}, {}, 7, nullptr, writer(to_b), config, nullptr, start);
  const ConnPtr b = Conn::New({}, {}, 7, nullptr, writer(to_a), config, nullptr, start);
  to_b->Join(b);
  to_a->Join(a);
  return {a, b};
}

// The same, which hands over only the data segments.
ConnPtr ConnSendingTo(std::function<void(const DataSegment&)> sent, const Config& config = {},
                      Conn::Clock clock = nullptr) {
  return ConnSendingSegmentsTo(
      [sent = std::move(sent)](const Segment& segment) {
        if (const auto* data = std::get_if<DataSegment>(&segment)) sent(*data);
      },
      config, std::move(clock));
}

TEST(MkcpWire, SimpleAuthenticatorSealsAsPeersExpect) {
  Authenticator auth = Must(Authenticator::New({}));
  Bytes sealed(9);
  auth.Seal(sealed, AsBytes("abc"));
  EXPECT_EQ(sealed, Hex("88 40 88 3C 88 43 E9 5E EB"));
  Bytes copy = sealed;
  EXPECT_EQ(AsText(Must(auth.Open(copy))), "abc");
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes tampered = sealed;
    tampered[i] ^= 0x40;
    EXPECT_TRUE(FailedWith(auth.Open(tampered), kErrInvalidAuth)) << i;
  }
}

// The checksum and the scrambling, taken a word at a time, against the byte at a time of their
// definition, for every length of tail.
TEST(MkcpWire, SimpleAuthenticatorMatchesItsBytewiseDefinition) {
  Authenticator auth = Must(Authenticator::New({}));
  for (const size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 31, 64, 1389}) {
    const Bytes plain = platform::RandomBytes(length);
    Bytes expected(6 + length);
    expected[4] = uint8_t(length >> 8), expected[5] = uint8_t(length);
    std::copy(plain.begin(), plain.end(), expected.begin() + 6);
    uint32_t hash = 2166136261u;
    for (size_t i = 4; i < expected.size(); ++i) hash = (hash ^ expected[i]) * 16777619u;
    for (int i = 0; i < 4; ++i) expected[size_t(i)] = uint8_t(hash >> (24 - 8 * i));
    for (size_t i = 4; i < expected.size(); ++i) expected[i] ^= expected[i - 4];

    Bytes sealed(6 + length);
    auth.Seal(sealed, plain);
    EXPECT_EQ(sealed, expected) << length;
    const MutableBytes opened = Must(auth.Open(sealed));
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain) << length;
  }
}

TEST(MkcpWire, HeadersCountAsPeersExpect) {
  const auto first_two = [](std::string_view name) {
    PacketHeader header = PacketHeader::New(name);
    Bytes a(header.size()), b(header.size());
    header.Serialize(a);
    header.Serialize(b);
    return std::pair(a, b);
  };
  const auto [srtp1, srtp2] = first_two("SRTP");
  ASSERT_EQ(srtp1.size(), 4u);
  EXPECT_EQ(LoadBigEndian<uint16_t>(srtp1), 0xB5E8);
  EXPECT_EQ(uint16_t(LoadBigEndian<uint16_t>(ByteView(srtp2).subspan(2)) -
                     LoadBigEndian<uint16_t>(ByteView(srtp1).subspan(2))),
            1);
  EXPECT_EQ(first_two("WireGuard").first, Hex("04000000"));
  EXPECT_EQ(first_two("none").first.size(), 0u);
  EXPECT_EQ(first_two("quic").first.size(), 0u);
  EXPECT_EQ(first_two("wechat").first.size(), 13u);
  const auto [utp, utp2] = first_two("utp");
  EXPECT_EQ(utp, utp2);
  EXPECT_EQ(Bytes(utp.begin() + 2, utp.end()), Hex("0100"));

  PacketHeader dtls = PacketHeader::New("Dtls");
  std::vector<uint16_t> lengths;
  for (int i = 0; i < 8; ++i) {
    Bytes bytes(dtls.size());
    dtls.Serialize(bytes);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), Hex("17FEFD"));
    EXPECT_EQ(LoadBigEndian<uint32_t>(ByteView(bytes).subspan(7)), uint32_t(i));
    lengths.push_back(LoadBigEndian<uint16_t>(ByteView(bytes).subspan(11)));
  }
  EXPECT_EQ(lengths, (std::vector<uint16_t>{17, 34, 51, 68, 85, 52, 69, 86}));
}

TEST(MkcpWire, DatagramsDecodeWholeSegmentsOnly) {
  const DataSegment data{.conv = 9,
                         .option = 1,
                         .timestamp = 5,
                         .number = 7,
                         .sending_next = 2,
                         .payload = ToBytes("hi")};
  const AckSegment ack{.conv = 9, .receiving_window = 40, .receiving_next = 8, .numbers = {3, 4}};
  const CommandSegment odd{.conv = 9, .command = 7, .peer_rto = 100};
  for (const auto& [seed, header] : {std::pair("", ""), std::pair("key", "dtls")}) {
    SCOPED_TRACE(header);
    const Config config{.seed = seed, .header = header};
    PacketReader reader(Must(Authenticator::New(config)), PacketHeader::New(header));
    Bytes datagram = Datagram(PacketHeader::New(header), config, {data, ack, odd});
    const std::vector<Segment> segments = reader.Read(datagram);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(std::get<DataSegment>(segments[0]).payload, ToBytes("hi"));
    EXPECT_EQ(std::get<DataSegment>(segments[0]).number, 7u);
    EXPECT_EQ(std::get<AckSegment>(segments[1]).numbers, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(std::get<CommandSegment>(segments[2]).command, 7);

    // Every cut of the sealed datagram, and every tampered byte, gives nothing at all.
    const Bytes whole = Datagram(PacketHeader::New(header), config, {data, ack});
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      Bytes part(whole.begin(), whole.begin() + ptrdiff_t(cut));
      EXPECT_TRUE(reader.Read(part).empty()) << cut;
    }
    const size_t skipped = PacketHeader::New(header).size();
    for (size_t i = skipped; i < whole.size(); ++i) {
      Bytes tampered = whole;
      tampered[i] ^= 1;
      EXPECT_TRUE(reader.Read(tampered).empty()) << i;
    }
  }

  // A torn segment after whole ones costs only itself, at every cut of it.
  Bytes plain(ByteSize(data));
  Serialize(data, plain);
  Bytes torn(ByteSize(ack));
  Serialize(ack, torn);
  for (size_t cut = 0; cut < torn.size(); ++cut) {
    Bytes bytes = plain;
    bytes.insert(bytes.end(), torn.begin(), torn.begin() + ptrdiff_t(cut));
    ByteView rest = bytes;
    ASSERT_TRUE(ReadSegment(rest));
    EXPECT_FALSE(ReadSegment(rest)) << cut;
  }
}

TEST(MkcpConfig, WindowsAndLimits) {
  EXPECT_EQ(Config{}.UplinkWindow(), 194u);
  EXPECT_EQ(Config{}.DownlinkWindow(), 776u);
  EXPECT_EQ((Config{.mtu = 1400, .uplink_capacity = 1, .downlink_capacity = 1}.UplinkWindow()),
            37u);
  EXPECT_EQ((Config{.tti = 10, .uplink_capacity = 1}.UplinkWindow()), 8u);
  EXPECT_OK((Config{.tti = 1000, .uplink_capacity = 4095}.Check()));
  for (const Config& bad : {Config{.tti = 1001}, Config{.uplink_capacity = 4096},
                            Config{.downlink_capacity = 100000}, Config{.mtu = 70000}}) {
    EXPECT_FALSE(bad.Check());
  }
}

// Of two numbers less than half their range apart, the one that counting up from the other reaches
// is the later, across the wrap as anywhere else.
TEST(MkcpWire, NumbersOrderAcrossTheirWrap) {
  const struct {
    uint32_t later;
    uint32_t earlier;
    int32_t diff;
  } cases[] = {{5, 3, 2},
               {3, 5, -2},
               {7, 7, 0},
               {0, 0xFFFFFFFF, 1},
               {0xFFFFFFFF, 0, -1},
               {0x10, 0xFFFFFF00, 0x110},
               {0xFFFFFF00, 0x10, -0x110},
               {0x7FFFFFFF, 0, 0x7FFFFFFF},
               {0x80000001, 2, 0x7FFFFFFF},
               {0x80000000, 0, INT32_MIN}};
  for (const auto& row : cases) {
    EXPECT_EQ(Diff(row.later, row.earlier), row.diff) << row.later << " " << row.earlier;
  }
}

TEST(MkcpConn, CarriesMegabytesBothWaysAndClosesCleanly) {
  const LeakCheck leaks;
  const struct {
    Config config;
    int loss;
    int refuse_every = 0;  // of the datagrams that each end sends, as a firewall on the way out
  } cases[] = {{{}, 0},
               {{.tti = 20, .uplink_capacity = 20, .seed = "s3cret", .header = "wechat-video"}, 5},
               {{.congestion = true, .header = "srtp"}, 2},
               {{.header = "dtls"}, 0, 20}};
  const auto socket = [](PacketStreamPtr system, int loss, int refuse_every) -> PacketStreamPtr {
    PacketStreamPtr lossy = std::make_shared<LossySocket>(std::move(system), loss);
    if (refuse_every == 0) return lossy;
    return std::make_shared<RefusingSocket>(std::move(lossy), refuse_every);
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.config.header);
    const PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
    const ListenerPtr listener =
        Must(Listener::Listen(socket(server_socket, row.loss, row.refuse_every), row.config));
    TaskGroup tasks;
    StreamPtr accepted;
    ASSERT_TRUE(tasks.Spawn([&] {
      accepted = Must(listener->Accept());
      Echo(accepted);
    }));
    const ConnPtr client =
        Must(Dial(socket(Must(ListenUdp(Loopback())), row.loss, row.refuse_every),
                  server_socket->LocalAddr(), row.config));
    EXPECT_OK(CheckEcho(*client, 2 << 20));
    client->Close();
    EXPECT_TRUE(FailedWith(client->Read(MutableBytes()), kErrEof));
    EXPECT_TRUE(FailedWith(client->Write(AsBytes("late")), kErrClosedPipe));
    tasks.Wait();
    // The echo saw the end and closed its side; the terminates meet within the 8 s bound.
    for (int i = 0; i < 500 && client->state() != State::kFinished; ++i) {
      Sleep(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client->state(), State::kFinished);
    listener->Close();
    accepted = nullptr;
  }
}

// Through a pair joined so, `exchange` echoes what it chooses off the far end, and both ends are
// still open after it.
void EchoesAndStaysOpen(ConversationStart start, const Config& config, int loss, bool reorder,
                        const std::function<Status(Conn&)>& exchange) {
  const auto [client, server] = JoinedPair(start, config, loss, reorder);
  TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([server = server] { Echo(server); }));
  EXPECT_OK(exchange(*client));
  EXPECT_EQ(client->state(), State::kOpen);
  EXPECT_EQ(server->state(), State::kOpen);
  client->Terminate();
  server->Terminate();
  tasks.Wait();
}

// A conversation whose numbers, both ways, pass 2^32 carries every byte in order and goes on, on a
// path that loses and reorders: numbers, acknowledgements and window edges on both sides of the
// wrap are all in order. The first row wraps at once; in the others the peer's window wraps before
// its receiving number does, and the sender's window holds numbers from either side.
TEST(MkcpConn, CarriesDataBothWaysAcrossTheWrapOfItsNumbers) {
  const LeakCheck leaks;
  const struct {
    uint32_t first;
    Config config;
    int loss;
    bool reorder;
  } cases[] = {{0xFFFFFFFF, {}, 0, false},
               {0xFFFFFFFF - 100, {.tti = 20}, 5, true},
               {0xFFFFFFFF - 1000, {.congestion = true}, 2, true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.first);
    EchoesAndStaysOpen({.number = row.first}, row.config, row.loss, row.reorder,
                       [](Conn& client) -> Status {
                         // 1,200 segments each way, and then more.
                         TRY(CheckEcho(client, 1200 * 1326));
                         return CheckEcho(client, 100000);
                       });
  }
}

// A conversation's clock, in milliseconds of 32 bits, passes half its range 24.8 days in and its
// whole range at 49.7: across both, data not yet sent still goes out at once, acknowledgements
// come due again, and every byte arrives on a path that loses and reorders.
TEST(MkcpConn, CarriesDataAcrossTheWrapOfItsClock) {
  const LeakCheck leaks;
  for (const uint32_t time : {0x80000000u - 300, 0xFFFFFFFFu - 300}) {
    SCOPED_TRACE(time);
    EchoesAndStaysOpen({.time = time}, {}, 2, true, [](Conn& client) -> Status {
      for (const TimePoint past = Now() + 1300ms; Now() < past;) TRY(CheckEcho(client, 50000));
      return {};
    });
  }
}

// Data goes out only as far as the peer's window reaches past the first unacknowledged number:
// the peer would drop the rest unread.
TEST(MkcpConn, SendsNoFurtherThanThePeersWindow) {
  std::mutex mutex;
  std::set<uint32_t> sent;
  const ConnPtr conn = ConnSendingTo([&](const DataSegment& data) {
    const std::lock_guard lock(mutex);
    sent.insert(data.number);
  });
  const auto sent_below = [&](uint32_t end) {
    Sleep(std::chrono::milliseconds(120));  // a tick or two
    const std::lock_guard lock(mutex);
    return !sent.empty() && *sent.begin() == 0 && *sent.rbegin() + 1 == end && sent.size() == end;
  };
  ASSERT_OK(conn->Write(Bytes(100 * 1000, 'x')));
  EXPECT_TRUE(sent_below(32));  // what is assumed before the peer tells its window
  // The peer has 0 to 9 and takes up to 50.
  conn->Input({AckSegment{.conv = 7, .receiving_window = 50, .receiving_next = 10}});
  EXPECT_TRUE(sent_below(50));
  conn->Terminate();
}

// How much of a window of lost data each pass of the timers sends again, with congestion control
// on: as the retransmissions mount, the congestion window shrinks and a pass sends less. A
// conversation that has carried thousands of segments, acknowledged as the peer's receiving number
// moved past them, reacts as one that has carried a few.
TEST(MkcpConn, AnOldConversationReactsToLossAsANewOneDoes) {
  const auto resent = [](int per_round) {
    std::vector<size_t> passes;
    TaskGroup tasks;
    // On the conversation's loop, and never waiting, the test is the one that runs its passes.
    EXPECT_TRUE(tasks.Spawn([&] {
      size_t sent = 0;
      int64_t ahead = 0;
      const ConnPtr conn = ConnSendingTo(
          [&](const DataSegment&) { ++sent; }, {.uplink_capacity = 1, .congestion = true},
          [start = Now(), &ahead] { return start + std::chrono::milliseconds(ahead); });
      const auto write = [&](int segments) {
        for (int i = 0; i < segments; ++i) ASSERT_OK(conn->Write(AsBytes("x")));
      };
      // Rounds that lose nothing, which widen the congestion window to its most.
      uint32_t next = 0;
      for (int round = 0; round < 20; ++round) {
        write(per_round);
        conn->Flush();
        next += uint32_t(per_round);
        conn->Input({AckSegment{.conv = 7, .receiving_window = 1 << 20, .receiving_next = next}});
      }
      write(700);
      conn->Flush();
      for (int pass = 0; pass < 6; ++pass) {
        ahead += 1000;
        sent = 0;
        conn->Flush();
        passes.push_back(sent);
      }
      conn->Terminate();
    }));
    tasks.Wait();
    return passes;
  };
  const std::vector<size_t> young = resent(1);
  EXPECT_EQ(young.front(), 700u);
  EXPECT_LT(young.back(), 700u);
  EXPECT_EQ(resent(500), young);
}

// A peer that keeps its sending number where it was, as a broken or hostile one may, never shows
// that it heard our acknowledgements: after thousands of its segments, a pass acknowledges the last
// window of them below the receiving number, which tells the peer of the rest, and those that wait
// above a hole, where it acknowledged all that the conversation ever received.
TEST(MkcpConn, APeerThatNeverHearsItsAcknowledgementsHasAWindowOfThemResent) {
  TaskGroup tasks;
  EXPECT_TRUE(tasks.Spawn([&] {
    std::set<uint32_t> acked;
    uint32_t receiving_next = 0;
    int64_t ahead = 0;
    const ConnPtr conn = ConnSendingSegmentsTo(
        [&](const Segment& segment) {
          if (const auto* ack = std::get_if<AckSegment>(&segment)) {
            acked.insert(ack->numbers.begin(), ack->numbers.end());
            receiving_next = ack->receiving_next;
          }
        },
        {}, [start = Now(), &ahead] { return start + std::chrono::milliseconds(ahead); });
    const uint32_t window = Config{}.DownlinkWindow();
    constexpr uint32_t kHole = 4990;
    constexpr uint32_t kEnd = 5000;
    for (uint32_t number = 0; number < kEnd; ++number) {
      if (number != kHole) conn->Input({DataSegment{.conv = 7, .number = number, .payload = {1}}});
    }
    ahead += 1000;  // when every acknowledgement is due again
    acked.clear();
    conn->Flush();
    EXPECT_EQ(receiving_next, kHole);
    ASSERT_FALSE(acked.empty());
    EXPECT_GE(*acked.begin(), kHole - 2 * window);
    for (uint32_t number = kHole - window; number < kEnd; ++number) {
      EXPECT_EQ(acked.contains(number), number != kHole) << number;
    }
    conn->Terminate();
  }));
  tasks.Wait();
}

// A peer that sends the largest segments a datagram holds, out of order above a number that never
// comes, has no more of them kept than a window of ours would hold, and the rest, left
// unacknowledged, go through whole once it sends them again after the hole is filled.
TEST(MkcpConn, AWindowOfOversizedSegmentsAboveAHoleHoldsNoMoreThanAWindowsBytes) {
  // Shared with the conversation's flush task, which Terminate does not wait for.
  struct Heard {
    std::mutex mutex;
    std::set<uint32_t> acked;
  };
  const auto heard_so_far = std::make_shared<Heard>();
  const ConnPtr conn = ConnSendingSegmentsTo([heard_so_far](const Segment& segment) {
    if (const auto* ack = std::get_if<AckSegment>(&segment)) {
      const std::lock_guard lock(heard_so_far->mutex);
      heard_so_far->acked.insert(ack->numbers.begin(), ack->numbers.end());
    }
  });
  const uint32_t window = Config{}.DownlinkWindow();
  const auto segment = [](uint32_t number) {
    return DataSegment{.conv = 7, .number = number, .payload = Bytes(60'000, uint8_t(number))};
  };
  const auto before = int64_t(platform::HeapStatistics().in_use);
  for (uint32_t number = 1; number < window; ++number) conn->Input({segment(number)});
  // Other threads may have given back more meanwhile than the segments took.
  const int64_t held = int64_t(platform::HeapStatistics().in_use) - before;
  // What a window of segments of our own size takes, with room to spare: ours are some 1,300 bytes.
  EXPECT_LT(held, 8 << 20);

  TaskGroup tasks;
  std::atomic<bool> whole = false;
  tasks.Spawn([&] {
    Bytes expected;
    for (uint32_t number = 0; number < window; ++number) {
      const Bytes payload = segment(number).payload;
      expected.insert(expected.end(), payload.begin(), payload.end());
    }
    conn->SetReadDeadline(After(kPatience));
    const Result<Bytes> got = ReadBytes(*conn, expected.size());
    whole = got && *got == expected;
  });
  conn->Input({segment(0)});
  for (int round = 0; round < 500 && !whole; ++round) {
    std::set<uint32_t> heard;
    {
      const std::lock_guard lock(heard_so_far->mutex);
      heard = heard_so_far->acked;
    }
    for (uint32_t number = 1; number < window; ++number) {
      if (!heard.contains(number)) conn->Input({segment(number)});
    }
    Sleep(std::chrono::milliseconds(60));
  }
  conn->Terminate();
  tasks.Wait();
  EXPECT_TRUE(whole);
}

// The retransmission time that a peer names in its pings, which we take up when our own estimate
// has gone three seconds without a sample, reaches no further than that estimate does. One of more
// than half the clock's range had each segment due again at once, so that every pass, as each
// segment from the peer asks for one, sent the window again; one of less had nothing sent again
// for up to 24 days.
TEST(MkcpConn, APeersRetransmissionTimeHoldsWithinOurOwnBounds) {
  for (const uint32_t peer_rto : {0xFFFFFFFFu, 0x90000000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(peer_rto);
    TaskGroup tasks;
    EXPECT_TRUE(tasks.Spawn([&] {
      size_t sent = 0;
      int64_t ahead = 0;
      const ConnPtr conn = ConnSendingTo(
          [&](const DataSegment&) { ++sent; }, {},
          [start = Now(), &ahead] { return start + std::chrono::milliseconds(ahead); });
      for (int i = 0; i < 100; ++i) ASSERT_OK(conn->Write(AsBytes("x")));
      conn->Input({AckSegment{.conv = 7, .receiving_window = 1000}});
      conn->Flush();
      EXPECT_EQ(sent, 100u);
      ahead += 3000;
      conn->Input({CommandSegment{.conv = 7, .peer_rto = peer_rto}});
      conn->Flush();  // which sends the window again, as its time has come
      sent = 0;
      for (int pass = 0; pass < 5; ++pass) conn->Flush();
      EXPECT_EQ(sent, 0u);
      ahead += 13000;
      conn->Flush();
      EXPECT_EQ(sent, 100u);
      conn->Terminate();
    }));
    tasks.Wait();
  }
}

// A peer may acknowledge again what has left our window already, up to 255 numbers a segment. Each
// such number is looked up in the order of the window, so that with 1,553 segments in flight a
// segment of them costs a few times what it does with 32, where each was looked for through the
// whole window and a segment cost 40 times as much.
TEST(MkcpConn, AcknowledgementsOfWhatHasGoneCostLittleHoweverFullTheWindow) {
  TaskGroup tasks;
  EXPECT_TRUE(tasks.Spawn([&] {
    struct Full {
      ConnPtr conn;
      AckSegment again;
    };
    // A window of `in_flight` segments sent, and an acknowledgement of a number that has left it.
    const auto full = [](uint32_t in_flight) {
      Full full{ConnSendingTo([](const DataSegment&) {}, {}, [start = Now()] { return start; }),
                AckSegment{.conv = 7, .receiving_window = 1 << 20}};
      for (uint32_t i = 0; i < in_flight; ++i) EXPECT_OK(full.conn->Write(AsBytes("x")));
      full.conn->Input({full.again});
      full.conn->Flush();
      full.again.numbers.assign(255, in_flight / 2);
      full.conn->Input({full.again});
      return full;
    };
    const auto took = [](const Full& full) {
      const TimePoint start = Now();
      for (int i = 0; i < 200; ++i) full.conn->Input({full.again});
      return Now() - start;
    };
    Full few = full(32);
    Full many = full(1553);
    Duration few_took = Duration::max();
    Duration many_took = Duration::max();
    for (int round = 0; round < 7; ++round) {
      few_took = std::min(few_took, took(few));
      many_took = std::min(many_took, took(many));
    }
    EXPECT_LT(many_took, 10 * few_took);
    few.conn->Terminate();
    many.conn->Terminate();
  }));
  tasks.Wait();
}

// A peer that vanished with a window of data unacknowledged, on a path that refuses every datagram,
// as a socket does while the peer's port is gone: however long the sending takes, the conversation
// closes after 30 s of silence, gives up on its data 15 s later and ends 8 s after that.
TEST(MkcpConn, AVanishedPeerIsGivenUpOnInTimeWhateverTheSendingCosts) {
  const LeakCheck leaks;
  std::atomic<int64_t> ahead = 0;  // in milliseconds
  std::atomic<int> attempts = 0;
  std::atomic<int> closed = 0;
  const ConnPtr conn = Conn::New(
      {}, {}, 7, [&] { ++closed; },
      PacketWriter(Must(Authenticator::New({})), PacketHeader::New(""),
                   [&](ByteView) -> Status {
                     ++attempts;
                     return Fail(kErrConnectionRefused);
                   }),
      {.tti = 10}, [&] { return Now() + std::chrono::milliseconds(ahead.load()); });
  conn->Input({AckSegment{.conv = 7, .receiving_window = 776}});
  ASSERT_OK(conn->Write(Bytes(1 << 20, 'x')));
  // A slow pass of sending would show here as a late change of state.
  const auto after = [&](int64_t milliseconds, State expected) {
    ahead += milliseconds;
    Sleep(std::chrono::milliseconds(300));
    return WaitFor([&] { return conn->state() == expected; }, 5s);
  };
  EXPECT_TRUE(after(28000, State::kOpen));
  EXPECT_TRUE(after(2500, State::kClosing));
  EXPECT_TRUE(after(13000, State::kClosing));
  EXPECT_TRUE(after(3000, State::kTerminating));
  EXPECT_TRUE(after(6000, State::kTerminating));
  EXPECT_TRUE(after(3000, State::kFinished));
  EXPECT_TRUE(WaitFor([&] { return closed == 1; }, 5s));
  EXPECT_GT(attempts, 0);
}

// A peer that fell silent mid-answer: a reader takes every byte that came, and then the failure of
// a timed-out connection, where after a peer that ended the conversation it takes a clean end. A
// peer that set the close flag and then fell silent is no different: the flag rides on whichever
// segment goes, so what it sent before may still be missing, here its second segment. A peer that
// ended the conversation with a segment still missing below one that came has sent no whole.
TEST(MkcpConn, AReaderTellsAPeerThatFellSilentFromOneThatEndedTheConversation) {
  const auto partial = [] {
    return DataSegment{.conv = 7, .number = 0, .payload = ToBytes(AsBytes("partial"))};
  };
  const struct {
    std::string_view name;
    std::vector<Segment> came;
    int64_t silence;  // in milliseconds
    ErrorCode end;
  } cases[] = {
      {"fell silent", {partial()}, 31000, kErrConnectionTimedOut},
      {"closed, then fell silent",
       {partial(),
        DataSegment{.conv = 7, .option = kOptionClose, .number = 2, .payload = {uint8_t(0x21)}}},
       31000,
       kErrConnectionTimedOut},
      {"ended",
       {partial(), CommandSegment{.conv = 7, .command = kCommandTerminate}},
       5000,
       kErrEof},
      {"ended with a segment missing",
       {partial(), DataSegment{.conv = 7, .number = 2, .payload = {uint8_t(0x21)}},
        CommandSegment{.conv = 7, .command = kCommandTerminate}},
       5000,
       kErrUnexpectedEof},
  };
  for (const auto& [name, came, silence, end_with] : cases) {
    SCOPED_TRACE(name);
    std::atomic<int64_t> ahead = 0;  // in milliseconds
    const ConnPtr conn = ConnSendingSegmentsTo(
        [](const Segment&) {}, {},
        [&, start = Now()] { return start + std::chrono::milliseconds(ahead.load()); });
    for (const Segment& segment : came) conn->Input({segment});
    ahead += silence;
    conn->Flush();
    conn->SetReadDeadline(After(5s));
    const Result<Bytes> read = ReadBytes(*conn, 7);
    EXPECT_TRUE(read && *read == ToBytes(AsBytes("partial"))) << ErrorText(read);
    uint8_t byte;
    const Result<size_t> end = conn->Read({&byte, 1});
    EXPECT_TRUE(FailedWith(end, end_with)) << ErrorText(end);
    conn->Terminate();
  }
}

// A session over a conversation counts its peer's patience from the peer's acknowledgements, which
// tell what the path has taken of the datagrams that the socket took at once: a stream opened
// behind an upload through a slow path is waited for while the path drains, and the session ends
// once it takes nothing.
TEST(MkcpConn, ASessionOverItWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  const ListenerPtr listener = Must(Listener::Listen(Must(ListenUdp(Loopback())), {}));
  const auto uplink = std::make_shared<SlowPackets>(Must(ListenUdp(Loopback())), 4 << 10);
  ExpectYamuxPatienceThroughASlowUpload(Must(Dial(uplink, listener->Addr(), {})), *uplink,
                                        [&] { return listener->Accept(); });
  listener->Close();
}

// A closed socket refuses every datagram for good: the pass gives up at the first refusal rather
// than wait to try again, which would hold the conversation's end.
TEST(MkcpConn, AClosedSocketEndsThePassAtOnce) {
  std::atomic<int> attempts = 0;
  const ConnPtr conn = Conn::New(
      {}, {}, 7, nullptr,
      PacketWriter(Must(Authenticator::New({})), PacketHeader::New(""),
                   [&](ByteView) -> Status {
                     ++attempts;
                     return Fail(kErrClosed);
                   }),
      {}, [start = Now()] { return start; });  // a clock that stands still: nothing is sent again
  ASSERT_OK(conn->Write(AsBytes("x")));
  ASSERT_TRUE(WaitFor([&] { return attempts > 0; }, 5s));
  conn->Flush();  // after the pass that sent the data
  EXPECT_EQ(attempts, 1);
  conn->Terminate();
}

// A listener that comes back on the same port, as after a restart, knows none of the
// conversations of the one before it: it adopts none, and tells their peers, which end them soon.
TEST(MkcpConn, AListenerInTheOldOnesPlaceEndsItsConversationsForThePeer) {
  const LeakCheck leaks;
  PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
  const AddrPort server = server_socket->LocalAddr().endpoint();
  ListenerPtr listener = Must(Listener::Listen(server_socket, {}));
  TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([&] { Echo(Must(listener->Accept())); }));
  const ConnPtr client = Must(Dial(Must(ListenUdp(Loopback())), server, {}));
  EXPECT_OK(CheckEcho(*client, 10000));
  listener->Close();
  tasks.Wait();

  listener = Must(Listener::Listen(Must(ListenUdpAgain(server)), {}));
  std::atomic<bool> adopted = false;
  ASSERT_TRUE(tasks.Spawn([&] { adopted = bool(listener->Accept()); }));
  const TimePoint restarted = Now();
  client->SetDeadline(After(20s));
  ASSERT_OK(client->Write(AsBytes("anyone there?")));
  std::array<uint8_t, 16> buffer;
  EXPECT_TRUE(FailedWith(client->Read(buffer), kErrEof));
  EXPECT_LT(Now() - restarted, 10s);
  listener->Close();
  tasks.Wait();
  EXPECT_FALSE(adopted);
  client->Terminate();
}

TEST(MkcpConn, AWrongSeedOpensNothing) {
  const PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
  const ListenerPtr listener = Must(Listener::Listen(server_socket, {.seed = "right"}));
  const ConnPtr client =
      Must(Dial(Must(ListenUdp(Loopback())), server_socket->LocalAddr(), {.seed = "wrong"}));
  ASSERT_OK(client->Write(AsBytes("hello")));
  TaskGroup tasks;
  std::atomic<bool> accepted = false;
  ASSERT_TRUE(tasks.Spawn([&] { accepted = bool(listener->Accept()); }));
  Sleep(std::chrono::milliseconds(300));
  listener->Close();
  tasks.Wait();
  EXPECT_FALSE(accepted);
  client->Terminate();
}

}  // namespace
}  // namespace kestrune::mkcp
