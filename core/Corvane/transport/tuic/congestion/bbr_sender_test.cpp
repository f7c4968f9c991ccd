#include "core/Corvane/transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

namespace kestrune::tuic::congestion {
namespace {

// One event acknowledging packet `number`, sent at `sent`, acknowledged at `acked` (nanoseconds).
void AckOne(BbrSender& sender, PacketNumber number, ByteCount bytes, int64_t sent, int64_t acked) {
  sender.OnPacketSent(quic::FromNanos(sent), bytes, number, bytes, true);
  const quic::AckedPacket packet{number, bytes, {}};
  sender.OnCongestionEventEx(bytes, quic::FromNanos(acked), {&packet, 1}, {});
}

TEST(BbrSenderFirstKind, TheWindowLiesBetweenItsFloorAndTenThousandDatagrams) {
  struct Case {
    ByteCount initial_window;
    ByteCount after_first_event;
  };
  // The floor is the initial window, in bytes; before an RTT is known the target is the floor, and
  // the first acknowledged packet adds to it.
  for (const Case& c : {Case{32 * 1280, 32 * 1280 + 1252}, Case{4 * 1280, 4 * 1280 + 1252}}) {
    BbrSender sender(1252, c.initial_window, 12'800'000);
    EXPECT_EQ(sender.GetCongestionWindow(), c.initial_window);
    AckOne(sender, 1, 1252, 1'000'000'000, 1'050'000'000);
    EXPECT_EQ(sender.GetCongestionWindow(), c.after_first_event) << c.initial_window;
  }
}

TEST(BbrSenderFirstKind, AnEmptyAcknowledgementLeavesTheMinimumRtt) {
  BbrSender sender(1252, 4 * 1280, 12'800'000);
  AckOne(sender, 1, 1252, 1'000'000'000, 1'040'000'000);
  ASSERT_EQ(sender.min_rtt(), 0);  // the first packet had nothing acknowledged before it
  sender.OnPacketSent(quic::FromNanos(1'050'000'000), 1252, 2, 1252, true);
  const quic::AckedPacket packets[] = {{2, 0, {}}, {3, 1252, {}}};
  sender.OnCongestionEventEx(1252, quic::FromNanos(1'080'000'000), packets, {});
  EXPECT_EQ(sender.min_rtt(), 0);
  AckOne(sender, 4, 1252, 1'100'000'000, 1'130'000'000);
  EXPECT_EQ(sender.min_rtt(), 30'000'000);
}

TEST(BbrSenderFirstKind, StartupEndsAfterThreeRoundsWithoutGrowth) {
  quic::RttStats rtt;
  BbrSender sender(1252, 4 * 1280, 12'800'000);
  sender.SetRttStats(&rtt);
  rtt.Update(std::chrono::milliseconds(50), Duration::zero());
  int64_t t = 1'000'000'000;
  for (PacketNumber n = 1; n <= 200 && sender.InSlowStart(); ++n, t += 50'000'000) {
    AckOne(sender, n, 1252, t, t + 50'000'000);
  }
  EXPECT_FALSE(sender.InSlowStart());
  EXPECT_TRUE(sender.is_at_full_bandwidth());
}

TEST(BbrSenderFirstKind, RecoveryEndsOnceAPacketSentAfterTheLossIsAcknowledged) {
  BbrSender sender(1252, 4 * 1280, 12'800'000);
  int64_t t = 1'000'000'000;
  for (PacketNumber n = 1; n <= 5; ++n) sender.OnPacketSent(quic::FromNanos(t), 0, n, 1252, true);
  const quic::AckedPacket first{2, 1252, {}};
  const quic::LostPacket lost{1, 1252};
  sender.OnCongestionEventEx(5 * 1252, quic::FromNanos(t += 40'000'000), {&first, 1}, {&lost, 1});
  EXPECT_TRUE(sender.InRecovery());
  sender.OnPacketSent(quic::FromNanos(t), 0, 6, 1252, true);
  const quic::AckedPacket later{6, 1252, {}};
  sender.OnCongestionEventEx(3 * 1252, quic::FromNanos(t + 40'000'000), {&later, 1}, {});
  EXPECT_FALSE(sender.InRecovery());
}

// After a quiet spell on a fast link the bytes that the estimate explains run past the signed range
// and come out below zero, so that the next acknowledgement seems to exceed them by nearly all of
// it: a window target beyond the range is the largest there is, not one that wraps round.
TEST(BbrSenderFirstKind, AnAggregationBeyondTheRangeLeavesTheWindowWhereItWas) {
  quic::RttStats rtt;
  rtt.Update(std::chrono::microseconds(10), Duration::zero());
  BbrSender sender(1200, 32 * 1280, 12'800'000);
  sender.SetRttStats(&rtt);
  // Each packet acknowledged 10 us after it left, alone in flight: 960 Mbit/s.
  int64_t t = 1'000'000'000;
  PacketNumber n = 1;
  for (; n <= 20; ++n, t += 10'000) {
    sender.OnPacketSent(quic::FromNanos(t), 0, n, 1200, true);
    const quic::AckedPacket packet{n, 1200, {}};
    sender.OnCongestionEventEx(1200, quic::FromNanos(t + 10'000), {&packet, 1}, {});
  }
  ASSERT_TRUE(sender.is_at_full_bandwidth());
  ASSERT_EQ(sender.mode(), BbrMode::kProbeBw);
  const ByteCount before = sender.congestion_window();
  ASSERT_GT(before, 32 * 1280);
  // 960 Mbit/s over this spell, counted as the sender counts it, is 2^63 and some 10^14 more.
  sender.OnPacketSent(quic::FromNanos(t), 0, n, 1200, true);
  const quic::AckedPacket late{n, 1200, {}};
  sender.OnCongestionEventEx(1200, quic::FromNanos(t + 9'607'783'371), {&late, 1}, {});
  EXPECT_GE(sender.congestion_window(), before);
}

}  // namespace
}  // namespace kestrune::tuic::congestion
