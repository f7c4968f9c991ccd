#include "core/Corvane/transport/tuic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

namespace kestrune::tuic::congestion {
namespace {

constexpr ByteCount kP = 1200;
const TimePoint kAt = quic::FromNanos(5'000'000'000);

CubicSender Make(bool reno) { return CubicSender(reno, kP, 32 * kP, 20000 * kP); }

// Sends `count` packets numbered from `first`, `bytes` each.
void SendPackets(CubicSender& sender, PacketNumber first, int count, ByteCount bytes = kP) {
  for (int i = 0; i < count; ++i) sender.OnPacketSent(kAt, 0, first + i, bytes, true);
}

// Grows the window to `target` bytes (in slow start) with a full pipe.
void GrowTo(CubicSender& sender, ByteCount target) {
  PacketNumber n = 0;
  for (int i = 0; i < 100'000 && sender.GetCongestionWindow() < target; ++i) {
    SendPackets(sender, n, 1);
    sender.OnPacketAcked(n++, kP, sender.GetCongestionWindow(), kAt);
  }
}

TEST(CubicSender, SlowStartAddsADatagramPerPacketUpToTheMaximum) {
  CubicSender sender = Make(false);
  EXPECT_EQ(sender.GetCongestionWindow(), 38400);
  EXPECT_TRUE(sender.InSlowStart());
  SendPackets(sender, 0, 1, 50);
  sender.OnPacketAcked(0, 50, sender.GetCongestionWindow(), kAt);
  EXPECT_EQ(sender.GetCongestionWindow(), 38400 + kP);

  GrowTo(sender, 30'000'000);
  EXPECT_GE(sender.GetCongestionWindow(), 24'000'000);
  EXPECT_LT(sender.GetCongestionWindow(), 24'000'000 + kP);
}

TEST(CubicSender, ALossCutsTheWindowOncePerWindowOfData) {
  for (bool reno : {false, true}) {
    CubicSender sender = Make(reno);
    GrowTo(sender, 100'000);
    // 100800 is the first step past 100000; bring it to exactly 100000 through the size rule.
    ASSERT_EQ(sender.GetCongestionWindow(), 100'800);
    SendPackets(sender, 100, 20);
    sender.OnCongestionEvent(110, kP, 50'000);
    EXPECT_EQ(sender.GetCongestionWindow(), 70'560) << reno;
    EXPECT_EQ(sender.slow_start_threshold(), 70'560);
    EXPECT_FALSE(sender.InSlowStart());
    sender.OnCongestionEvent(108, kP, 50'000);  // sent before the cut
    EXPECT_EQ(sender.GetCongestionWindow(), 70'560);
    if (!reno) {
      EXPECT_EQ(sender.cubic().last_max_congestion_window(), 100'800);
    }
    // The next packets acknowledged were sent before the cut: no growth during recovery.
    sender.OnPacketAcked(112, kP, 50'000, kAt);
    EXPECT_TRUE(sender.InRecovery());
    EXPECT_EQ(sender.GetCongestionWindow(), 70'560);
  }
}

TEST(CubicSender, ASecondCutBelowTheLastMaximumLowersThePlateau) {
  CubicSender sender = Make(false);
  GrowTo(sender, 100'000);
  SendPackets(sender, 100, 1);
  sender.OnCongestionEvent(100, kP, 0);  // 100800 -> 70560, last max 100800
  SendPackets(sender, 101, 1);
  sender.OnCongestionEvent(101, kP, 0);  // 70560 + 1280 < 100800: last max 0.85 x 70560
  EXPECT_EQ(sender.cubic().last_max_congestion_window(), static_cast<ByteCount>(0.85f * 70560.0f));
  EXPECT_EQ(sender.GetCongestionWindow(), static_cast<ByteCount>(70560.0f * 0.7f));
}

TEST(CubicSender, TheWindowNeverFallsBelowTwoDatagrams) {
  CubicSender sender(true, kP, 3000, 20000 * kP);
  SendPackets(sender, 0, 1);
  sender.OnCongestionEvent(0, kP, 3000);
  EXPECT_EQ(sender.GetCongestionWindow(), 2400);
}

TEST(CubicSender, RetransmissionTimeout) {
  CubicSender sender = Make(false);
  SendPackets(sender, 0, 5);
  sender.OnCongestionEvent(4, kP, 0);
  const ByteCount window = sender.GetCongestionWindow();
  sender.OnRetransmissionTimeout(false);
  EXPECT_EQ(sender.largest_sent_at_last_cutback(), quic::kNoPacket);
  EXPECT_EQ(sender.GetCongestionWindow(), window);

  sender.OnRetransmissionTimeout(true);
  EXPECT_EQ(sender.GetCongestionWindow(), 2 * kP);
  EXPECT_EQ(sender.slow_start_threshold(), window / 2);
}

TEST(CubicSender, GrowthStopsWhenTheWindowIsNotUsed) {
  struct Case {
    ByteCount in_flight;
    bool grows;
  };
  for (const Case& c : {Case{60 * kP, true}, Case{40 * kP, false}}) {
    CubicSender sender(false, kP, 100 * kP, 20000 * kP);
    SendPackets(sender, 0, 1);
    sender.OnPacketAcked(0, kP, c.in_flight, kAt);
    EXPECT_EQ(sender.GetCongestionWindow() > 100 * kP, c.grows) << c.in_flight;
  }
}

TEST(CubicSender, NewRenoAddsOneDatagramPerWindowOfAcknowledgements) {
  CubicSender sender(true, kP, 10 * kP, 20000 * kP);
  SendPackets(sender, 0, 1);
  sender.OnCongestionEvent(0, kP, 0);  // 7 datagrams, out of slow start
  const ByteCount window = sender.GetCongestionWindow();
  const auto datagrams = window / kP;
  SendPackets(sender, 1, 100);
  for (PacketNumber n = 1; n <= datagrams; ++n) {
    ASSERT_EQ(sender.GetCongestionWindow(), window) << n;
    sender.OnPacketAcked(n, kP, window, kAt);
  }
  EXPECT_EQ(sender.GetCongestionWindow(), window + kP);
}

TEST(CubicSender, HyStartEndsSlowStartOnARisingDelayOnceTheWindowIsLargeEnough) {
  quic::RttStats rtt;
  CubicSender sender(false, kP, 10 * kP, 20000 * kP);
  sender.SetRttStats(&rtt);
  rtt.Update(std::chrono::milliseconds(50), Duration::zero());
  SendPackets(sender, 0, 10);
  // Eight samples 20 ms above the minimum: found, but the window is only 10 datagrams.
  for (int i = 0; i < 8; ++i) {
    rtt.Update(std::chrono::milliseconds(70), Duration::zero());
    sender.MaybeExitSlowStart();
  }
  EXPECT_TRUE(sender.hybrid_slow_start().hystart_found());
  EXPECT_TRUE(sender.InSlowStart());
  GrowTo(sender, 16 * kP);
  sender.MaybeExitSlowStart();
  EXPECT_FALSE(sender.InSlowStart());
  EXPECT_EQ(sender.slow_start_threshold(), sender.GetCongestionWindow());
}

TEST(CubicSender, AcceptsSmallerAndLargerDatagramSizes) {
  CubicSender sender(false, kP, 2 * kP, 20000 * kP);
  sender.SetMaxDatagramSize(1400);
  EXPECT_EQ(sender.GetCongestionWindow(), 2800);
  sender.SetMaxDatagramSize(1300);  // smaller: accepted
  EXPECT_EQ(sender.GetCongestionWindow(), 2600);
}

TEST(CubicSender, PacesBeforeAndAfterTheFirstRtt) {
  quic::RttStats rtt;
  CubicSender sender(false, kP, 32 * kP, 20000 * kP);
  sender.SetRttStats(&rtt);
  sender.SetMaxDatagramSize(kP);  // the pacer starts at 1252 bytes
  // No RTT yet: the estimate is infinite and the pacer never holds a packet back.
  EXPECT_EQ(sender.BandwidthEstimate(), quic::kInfiniteBandwidth);
  EXPECT_TRUE(sender.HasPacingBudget(kAt));
  rtt.Update(std::chrono::milliseconds(100), Duration::zero());
  // 38400 bytes per 100 ms, paced at 1.25 times: 480000 bytes per second.
  EXPECT_EQ(sender.BandwidthEstimate(), 384000u * 8);
  for (PacketNumber n = 0; n < 20; ++n) sender.OnPacketSent(kAt, 0, n, kP, true);
  const int64_t wait = quic::ToNanos(sender.TimeUntilSend(0)) - quic::ToNanos(kAt);
  EXPECT_EQ(wait, 2'500'000);  // 1200 bytes at 480000 per second
}

}  // namespace
}  // namespace kestrune::tuic::congestion
