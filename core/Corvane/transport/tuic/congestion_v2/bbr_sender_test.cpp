/*
 * These tests drive the sender through its public calls with made-up clock values, so no real time
 * passes and the results repeat exactly. The first ones check values fixed at construction and by
 * resizing. The Flow helper then plays a steady connection, sending a packet and acknowledging an
 * older one at each step, to carry the sender through its modes. The last two build their own
 * event sequences for a loss without acknowledgements and for statistics that never get a minimum
 * RTT.
 */
#include "core/Corvane/transport/tuic/congestion_v2/bbr_sender.h"

#include <gtest/gtest.h>

namespace kestrune::tuic::congestion_v2 {
namespace {

TEST(BbrSender, PacesBeforeAnySampleAtTheHighGainOverTheDefaultRtt) {
  BbrSender sender(1200, 32 * 1200, 20000 * 1200, "standard");
  // The window of 32 * 1200 = 38,400 bytes is 307,200 bits; times the gain of 2.885 that is
  // 886,272 bits, and over 100 ms it gives 8,862,720 bits per second.
  EXPECT_EQ(sender.PacingRate(), 8'862'720u);
  EXPECT_EQ(sender.pacer().Budget(0), 12800);  // ten 1280-byte datagrams before the first packet
  // 1107840 bytes per second: after one packet at t, the budget refills at that rate.
  const int64_t t = 1'000'000'000;
  // Sending 12,800 bytes uses up the whole initial budget, so what is there 1 ms later is pure
  // refill: 1,107.84 bytes, cut down to 1,107.
  sender.OnPacketSent(quic::FromNanos(t), 1200, 0, 12800, true);
  EXPECT_EQ(sender.pacer().Budget(t + 1'000'000), 1107);
}

TEST(BbrSender, ProfilesAreChosenByTheirExactName) {
  struct Case {
    const char* name;
    double high_gain;
    double cwnd_gain;
    double probe_bw_gain;
    int64_t startup_rtts;
    bool drain_to_target;
    bool detect_overshooting;
    uint8_t multiplier;
    bool aggregation_in_startup;
    bool overestimate_avoidance;
  };
  // The last two rows cover names that match nothing: a different capital letter and an empty name
  // both get the standard values.
  const Case cases[] = {
      {"standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false},
      {"conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, true},
      {"aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, false},
      {"Aggressive", 2.885, 2.0, 2.0, 3, false, false, 2, false, false},
      {"", 2.885, 2.0, 2.0, 3, false, false, 2, false, false},
  };
  for (const Case& c : cases) {
    BbrSender sender(1200, 32 * 1200, 20000 * 1200, c.name);
    // The name is reported as given, so "Aggressive" comes back unchanged although its numbers are
    // the standard ones.
    EXPECT_EQ(sender.profile(), c.name);
    EXPECT_EQ(sender.high_gain(), c.high_gain) << c.name;
    EXPECT_EQ(sender.drain_gain(), 1 / c.high_gain) << c.name;
    EXPECT_EQ(sender.high_cwnd_gain(), c.cwnd_gain) << c.name;
    EXPECT_EQ(sender.congestion_window_gain_constant(), c.probe_bw_gain) << c.name;
    EXPECT_EQ(sender.num_startup_rtts(), c.startup_rtts) << c.name;
    EXPECT_EQ(sender.drain_to_target(), c.drain_to_target) << c.name;
    EXPECT_EQ(sender.detect_overshooting(), c.detect_overshooting) << c.name;
    EXPECT_EQ(sender.bytes_lost_multiplier(), c.multiplier) << c.name;
    EXPECT_EQ(sender.enable_ack_aggregation_during_startup(), c.aggregation_in_startup) << c.name;
    EXPECT_EQ(sender.expire_ack_aggregation_in_startup(), c.aggregation_in_startup) << c.name;
    EXPECT_EQ(sender.sampler().overestimate_avoidance(), c.overestimate_avoidance) << c.name;
  }
}

TEST(BbrSender, DatagramSizeChangesRescaleTheWindowsEitherWay) {
  BbrSender at_initial(1200, 32 * 1200, 20000 * 1200, "");
  at_initial.SetMaxDatagramSize(1400);
  // The window goes from 38,400 to 44,800 bytes: a sender still at its initial window stays at 32
  // datagrams rather than at the same number of bytes.
  EXPECT_EQ(at_initial.GetCongestionWindow(), 32 * 1400);
  EXPECT_EQ(at_initial.min_congestion_window(), 4 * 1400);
  EXPECT_EQ(at_initial.pacer().max_datagram_size(), 1400);

  // Here the initial window is also the minimum of four datagrams, so the result has to follow the
  // new minimum, from 4,800 to 5,600 bytes.
  BbrSender at_minimum(1200, 4 * 1200, 20000 * 1200, "");
  at_minimum.SetMaxDatagramSize(1400);
  EXPECT_EQ(at_minimum.GetCongestionWindow(), 4 * 1400);

  // A smaller size is taken, not refused.
  at_initial.SetMaxDatagramSize(1200);
  EXPECT_EQ(at_initial.GetCongestionWindow(), 32 * 1200);
  EXPECT_EQ(at_initial.max_datagram_size(), 1200);
}

// Feeds acknowledgements of a steady 10 MB/s flow with a 20 ms RTT, one packet per millisecond
// acknowledged per event.
struct Flow {
  BbrSender sender{1200, 32 * 1200, 20000 * 1200, "standard"};
  quic::RttStats rtt;
  int64_t now = 1'000'000'000;
  PacketNumber next = 0;

  // The sender keeps the address of this object's own rtt member, so a Flow has to stay where it
  // was built.
  Flow() { sender.SetRttStats(&rtt); }
  void Step(ByteCount bytes_per_ms, bool lose = false) {
    // Twenty packets, one per millisecond, fill a 20 ms round trip: at 10,000 bytes per step that
    // is 200,000 bytes in flight.
    const ByteCount in_flight = 20 * bytes_per_ms;
    sender.OnPacketSent(quic::FromNanos(now), in_flight, next, bytes_per_ms, true);
    // The first 20 steps only send. From then on each step acknowledges the packet sent 20 steps
    // earlier, which matches the 20 ms RTT fed to the statistics just before the event, so the
    // sender sees a current minimum.
    if (next >= 20) {
      rtt.Update(std::chrono::milliseconds(20), Duration::zero());
      const quic::AckedPacket acked{next - 20, bytes_per_ms, {}};
      const quic::LostPacket lost{next - 21, bytes_per_ms};
      sender.OnCongestionEventEx(in_flight, quic::FromNanos(now), {&acked, 1},
                                 lose ? std::span(&lost, 1) : std::span<const quic::LostPacket>());
    }
    ++next;
    now += 1'000'000;
  }
};

TEST(BbrSender, FindsTheBottleneckThenDrainsAndProbes) {
  Flow flow;
  // These 2,000 steps cover two seconds, or about 100 round trips: enough to leave Startup and
  // Drain, yet short of the ten seconds after which ProbeRTT is due.
  for (int i = 0; i < 2000; ++i) flow.Step(10'000);
  EXPECT_TRUE(flow.sender.is_at_full_bandwidth());
  EXPECT_EQ(flow.sender.mode(), BbrMode::kProbeBw);
  // 10000 bytes per millisecond is 80 Mbit/s.
  EXPECT_NEAR(static_cast<double>(flow.sender.bandwidth_estimate()), 80e6, 8e6);
  EXPECT_FALSE(flow.sender.InRecovery());
  // About 20 packets are outstanding at any time, so a count near 2,000 would mean that
  // acknowledged ones were being kept.
  EXPECT_LT(flow.sender.sampler().tracked(), 100u);  // acknowledged packets are forgotten
}

TEST(BbrSender, LossesInStartupNeverStartRecovery) {
  Flow flow;
  // Events start at step 20, so the losses fall within 40 ms, about two round trips. That is fewer
  // than the 3 startup rounds of the standard profile.
  for (int i = 0; i < 60; ++i) flow.Step(10'000, i % 2 == 0);
  EXPECT_FALSE(flow.sender.InRecovery());
}

TEST(BbrSender, AfterTenSecondsProbeRttHoldsTheWindowAtFourDatagrams) {
  Flow flow;
  for (int i = 0; i < 2000; ++i) flow.Step(10'000);
  const ByteCount window = flow.sender.congestion_window();
  // Ten seconds later, with RTT samples no lower than before.
  flow.now += 10'000'000'000;
  flow.Step(10'000);
  ASSERT_EQ(flow.sender.mode(), BbrMode::kProbeRtt);
  EXPECT_EQ(flow.sender.GetCongestionWindow(), 4 * 1200);
  flow.Step(10'000);
  // ProbeRTT replaces only the window that is reported; the stored one must survive it, so that
  // the sender doesn't have to build it up again.
  EXPECT_EQ(flow.sender.congestion_window(), window);
}

TEST(BbrSender, ALossOnlyEventForgetsUpToTheLostPacketAndCountsNoRound) {
  BbrSender sender(1200, 32 * 1200, 20000 * 1200, "conservative");
  for (PacketNumber n = 0; n < 10; ++n) {
    sender.OnPacketSent(quic::FromNanos(1'000'000'000), 12'000, n, 1200, true);
  }
  const quic::LostPacket lost{4, 1200};
  sender.OnCongestionEventEx(12'000, quic::FromNanos(1'100'000'000), {}, {&lost, 1});
  // Losing packet 4 drops 0 to 4 from the sampler, and 5 to 9 remain.
  EXPECT_EQ(sender.sampler().tracked(), 5u);
  EXPECT_EQ(sender.sampler().total_bytes_lost(), 1200);
  EXPECT_TRUE(sender.InSlowStart());
}

TEST(BbrSender, AnEventWithoutAMinimumRttLeavesThePacingRateAlone) {
  // Samples arrive but the statistics have no minimum: the overshoot floor can't be computed.
  BbrSender sender(1200, 32 * 1200, 20000 * 1200, "conservative");
  quic::RttStats rtt;  // never updated
  sender.SetRttStats(&rtt);
  int64_t t = 1'000'000'000;
  for (PacketNumber n = 0; n < 400; ++n, t += 1'000'000) {
    sender.OnPacketSent(quic::FromNanos(t), 24'000, n, 1200, true);
    // The time step sits in the loop header, so it still runs for the packets skipped here, and
    // each acknowledgement arrives 20 ms after its packet was sent.
    if (n < 20) continue;
    const quic::AckedPacket acked{n - 20, 1200, {}};
    const quic::LostPacket lost{n - 19, 1200};
    sender.OnCongestionEventEx(
        24'000, quic::FromNanos(t), {&acked, 1},
        n % 3 == 0 ? std::span(&lost, 1) : std::span<const quic::LostPacket>());
  }
  // A rate of zero would stop the pacer for good, so the check is for a positive rate and not for
  // a particular one.
  EXPECT_GT(sender.PacingRate(), 0u);
}

}  // namespace
}  // namespace kestrune::tuic::congestion_v2
