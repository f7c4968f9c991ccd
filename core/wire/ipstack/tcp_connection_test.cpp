#include "core/wire/ipstack/tcp_connection.h"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/result_matchers.h"

namespace kestrune::ipstack {
namespace {

using namespace std::chrono_literals;

const AddrPort kLocal{IpAddr::V4(10, 0, 0, 1), 40000};
const AddrPort kRemote{IpAddr::V4(198, 51, 100, 7), 443};
constexpr uint32_t kPeerSeq = 5000;

// The segments that a call left, which point into `kept`.
std::vector<TcpSegment> Parsed(const Outbox& out, std::deque<Bytes>& kept) {
  std::vector<TcpSegment> segments;
  for (const Buffer& packet : out.packets) {
    kept.emplace_back(packet.view().begin(), packet.view().end());
    segments.push_back(test::Must(ParseTcp(test::Must(ParseIp(kept.back())))));
  }
  return segments;
}

// Our end of a connection whose peer took 100 bytes and then shut its window, driven by a clock of
// the test's own, so that hours pass at once.
class ShutWindow {
 public:
  ShutWindow() {
    Outbox out;
    conn_.Connect(now_, out);
    const uint32_t iss = Segments(out).at(0).seq;
    edge_ = iss + 101;
    conn_.Input({.source_port = kRemote.port,
                 .destination_port = kLocal.port,
                 .seq = kPeerSeq,
                 .ack = iss + 1,
                 .flags = kTcpSyn | kTcpAck,
                 .window = 100},
                now_, out);
    conn_.Write(Bytes(1000, 'x'), now_, out);
    AckWithTheWindowShut(out);
  }

  // Runs the timers for up to `span`, answering each probe of the window as a peer that keeps it
  // shut does where `answered`; gives how long the connection lasted, or nothing.
  std::optional<Duration> Run(Duration span, bool answered) {
    const TimePoint start = now_;
    while (!conn_.failure() && now_ - start < span) {
      now_ = conn_.next_timer();
      Outbox out;
      conn_.OnTimer(now_, out);
      if (!answered) continue;
      for (const TcpSegment& probe : Segments(out)) {
        if (probe.payload.empty()) continue;
        Outbox ignored;
        AckWithTheWindowShut(ignored);
      }
    }
    if (!conn_.failure()) return std::nullopt;
    EXPECT_TRUE(conn_.failure()->Is(kErrConnectionTimedOut)) << conn_.failure()->text();
    return now_ - start;
  }

 private:
  void AckWithTheWindowShut(Outbox& out) {
    conn_.Input({.source_port = kRemote.port,
                 .destination_port = kLocal.port,
                 .seq = kPeerSeq + 1,
                 .ack = edge_,
                 .flags = kTcpAck,
                 .window = 0},
                now_, out);
  }

  std::vector<TcpSegment> Segments(const Outbox& out) { return Parsed(out, kept_); }

  TimePoint now_ = Now();
  TcpConnection conn_{TcpConfig{}, kLocal, kRemote};
  uint32_t edge_ = 0;
  std::deque<Bytes> kept_;
};

// A peer that keeps its window shut answers each probe, and keeps the connection however long it
// waits; one that vanished answers none, and is given up on as one that leaves data unanswered is.
TEST(TcpConnectionTest, GivesUpOnAPeerThatVanishedWithItsWindowShut) {
  EXPECT_EQ(ShutWindow().Run(24h, /*answered=*/true), std::nullopt);
  const std::optional<Duration> lasted = ShutWindow().Run(24h, /*answered=*/false);
  ASSERT_TRUE(lasted) << "still probing after a day";
  EXPECT_LT(*lasted, 10min);
}

// The window is offered in units of its scale, and the bytes taken need not fill whole units: the
// right edge that each ACK offers must still never move back, or a peer that believed an earlier
// edge finds what it sent past the new one, and may refuse our ACKs for it.
TEST(TcpConnectionTest, NeverTakesBackTheWindowOffered) {
  TimePoint now = Now();
  TcpConnection conn(TcpConfig{}, kLocal, kRemote);
  std::deque<Bytes> kept;
  Outbox out;
  conn.Connect(now, out);
  const TcpSegment syn = Parsed(out, kept).at(0);
  ASSERT_GT(syn.window_scale.value_or(0), 0);
  const int scale = *syn.window_scale;
  out.packets.clear();
  conn.Input({.source_port = kRemote.port,
              .destination_port = kLocal.port,
              .seq = kPeerSeq,
              .ack = syn.seq + 1,
              .flags = kTcpSyn | kTcpAck,
              .window = 65535,
              .window_scale = 7,
              .sack_permitted = true},
             now, out);
  uint32_t edge = 0;
  const Bytes payload(1001, 'x');
  // Nothing is read, so the window closes as the peer fills it.
  for (uint32_t seq = kPeerSeq + 1; seq < kPeerSeq + 1 + 400 * 1001; seq += 1001) {
    conn.Input({.source_port = kRemote.port,
                .destination_port = kLocal.port,
                .seq = seq,
                .ack = syn.seq + 1,
                .flags = kTcpAck,
                .window = 65535,
                .payload = payload},
               now, out);
    conn.AcknowledgeReceived(now, out);
    for (const TcpSegment& ack : Parsed(out, kept)) {
      const uint32_t offered = ack.ack + (uint32_t{ack.window} << scale);
      ASSERT_GE(static_cast<int32_t>(offered - edge), 0)
          << "the edge moved back by " << edge - offered << " after " << ack.ack - kPeerSeq - 1;
      edge = offered;
    }
    out.packets.clear();
  }
  // The peer's bytes up to the edge offered are all taken.
  EXPECT_EQ(conn.buffered_bytes(), edge - kPeerSeq - 1);
}

constexpr size_t kSegment = 1460;

// Our end of a connection whose peer takes SACK and has a wide window, with `segments` full
// segments written, driven by a clock of the test's own. Positions count bytes of data from 0.
class Sender {
 public:
  explicit Sender(size_t segments) {
    Outbox out;
    conn_.Connect(now_, out);
    data_ = Parsed(out, kept_).at(0).seq + 1;
    out.packets.clear();
    conn_.Input({.source_port = kRemote.port,
                 .destination_port = kLocal.port,
                 .seq = kPeerSeq,
                 .ack = data_,
                 .flags = kTcpSyn | kTcpAck,
                 .window = 65535,
                 .mss = kSegment,
                 .window_scale = 7,
                 .sack_permitted = true},
                now_, out);
    out.packets.clear();
    conn_.Write(Bytes(segments * kSegment, 'x'), now_, out);
    for (const TcpSegment& segment : Parsed(out, kept_)) first_flight_.push_back(Position(segment));
  }

  // The peer acknowledges everything before `ack` and SACKs `sacked`, with `data` bytes of its
  // own; gives the positions of the data that we sent in answer.
  std::vector<uint64_t> Ack(uint64_t ack, std::vector<std::pair<uint64_t, uint64_t>> sacked,
                            size_t data = 0) {
    std::vector<SackBlock> blocks;
    for (const auto& [left, right] : sacked) {
      blocks.push_back({static_cast<uint32_t>(data_ + left), static_cast<uint32_t>(data_ + right)});
    }
    const Bytes payload(data, 'y');
    Outbox out;
    conn_.Input({.source_port = kRemote.port,
                 .destination_port = kLocal.port,
                 .seq = peer_seq_,
                 .ack = static_cast<uint32_t>(data_ + ack),
                 .flags = kTcpAck,
                 .window = 65535,
                 .sacks = blocks,
                 .payload = payload},
                now_, out);
    peer_seq_ += static_cast<uint32_t>(data);
    return Sent(out);
  }

  // Lets the retransmission timer fire; gives what was sent.
  std::vector<uint64_t> TimeOut() {
    now_ = conn_.next_timer();
    Outbox out;
    conn_.OnTimer(now_, out);
    return Sent(out);
  }

  const std::vector<uint64_t>& first_flight() const { return first_flight_; }

 private:
  uint64_t Position(const TcpSegment& segment) const {
    return static_cast<uint32_t>(segment.seq - data_);
  }
  std::vector<uint64_t> Sent(const Outbox& out) {
    std::vector<uint64_t> positions;
    for (const TcpSegment& segment : Parsed(out, kept_)) {
      if (!segment.payload.empty()) positions.push_back(Position(segment));
    }
    return positions;
  }

  TimePoint now_ = Now();
  TcpConnection conn_{TcpConfig{}, kLocal, kRemote};
  uint32_t data_ = 0;
  uint32_t peer_seq_ = kPeerSeq + 1;
  std::vector<uint64_t> first_flight_;
  std::deque<Bytes> kept_;
};

constexpr uint64_t Seg(uint64_t n) { return n * kSegment; }

// The first segment of a flight is lost and what came above it is SACKed, by fewer than three
// duplicate ACKs: a small flight brings back no more, ACKs get lost too, and an ACK that carries
// the peer's data is no duplicate. The segment is sent again at once, not a retransmission timeout
// later, once three segments' worth is SACKed above it.
TEST(TcpConnectionTest, RetransmitsAHoleThatTheSacksAboveItShowLost) {
  {
    Sender sender(4);
    ASSERT_EQ(sender.first_flight().size(), 4u);
    EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(3)}}), std::vector<uint64_t>{});
    EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(4)}}), std::vector<uint64_t>{0});
  }
  {
    Sender sender(4);
    EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(4)}}, 100), std::vector<uint64_t>{0});
  }
  {
    // Ranges apart count as much as their bytes.
    Sender sender(6);
    EXPECT_EQ(sender.Ack(0, {{Seg(5), Seg(6)}, {Seg(3), Seg(4)}, {Seg(1), Seg(2)}}, 100),
              std::vector<uint64_t>{0});
  }
  {
    // Two segments' worth is not enough.
    Sender sender(4);
    EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(3)}}, 100), std::vector<uint64_t>{});
  }
  {
    // After a timeout, SACKs of what was sent before it say nothing new: the segment went again
    // with the timeout.
    Sender sender(4);
    EXPECT_EQ(sender.TimeOut(), std::vector<uint64_t>{0});
    EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(4)}}, 100), std::vector<uint64_t>{});
  }
}

// A flight that the congestion window holds small brings back fewer than three duplicate ACKs
// when one of its segments is lost: each of the first two lets a new segment out, whose ACKs
// make up the three.
TEST(TcpConnectionTest, SendsANewSegmentForEachOfTheFirstTwoDuplicateAcks) {
  Sender sender(20);
  const size_t flight = sender.first_flight().size();
  ASSERT_LT(flight, 20u);
  EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(2)}}), std::vector<uint64_t>{Seg(flight)});
  EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(3)}}), std::vector<uint64_t>{Seg(flight + 1)});
  // The third begins the recovery with the segment lost.
  EXPECT_EQ(sender.Ack(0, {{Seg(1), Seg(4)}}).at(0), 0u);
}

}  // namespace
}  // namespace kestrune::ipstack
