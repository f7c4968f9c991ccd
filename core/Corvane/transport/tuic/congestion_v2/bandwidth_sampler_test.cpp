#include "core/Corvane/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <gtest/gtest.h>

namespace kestrune::tuic::congestion_v2 {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(PacketNumberQueue, KeepsGapsAndDropsFromTheFront) {
  PacketNumberQueue<int> queue(2);
  EXPECT_FALSE(queue.Emplace(quic::kNoPacket, 1));
  EXPECT_TRUE(queue.Emplace(5, 5));
  EXPECT_TRUE(queue.Emplace(6, 6));
  EXPECT_TRUE(queue.Emplace(9, 9));
  EXPECT_FALSE(queue.Emplace(8, 8));  // not beyond the last
  EXPECT_EQ(queue.Find(7), nullptr);
  EXPECT_EQ(*queue.Find(9), 9);
  EXPECT_EQ(queue.Find(10), nullptr);
  queue.RemoveUpTo(9);
  EXPECT_EQ(queue.present(), 1u);
  EXPECT_EQ(queue.first(), 9);
  EXPECT_TRUE(queue.Remove(9));
  EXPECT_EQ(queue.first(), quic::kNoPacket);
  EXPECT_TRUE(queue.Emplace(3, 3));  // an empty queue starts afresh anywhere
}

TEST(WindowedFilter, TheBestAgesOutAfterItsWindow) {
  WindowedFilter<uint64_t, uint64_t, CompareValues<uint64_t>> filter(10);
  filter.Update(100, 1);
  for (uint64_t round = 2; round <= 11; ++round) {
    filter.Update(50, round);
    EXPECT_EQ(filter.best(), 100u) << round;
  }
  filter.Update(50, 12);
  EXPECT_EQ(filter.best(), 50u);
}

TEST(MaxAckHeightTracker, CountsOnlyWhatTheEstimateDoesNotExplain) {
  MaxAckHeightTracker tracker(10);
  const Bandwidth estimate = 8'000'000;  // a million bytes per second: 1000 bytes per ms
  EXPECT_EQ(tracker.Update(estimate, false, 1, 100 * kMs, 500), 0);      // the first epoch
  EXPECT_EQ(tracker.Update(estimate, false, 1, 110 * kMs, 3000), 0);     // 500 <= 10000: new epoch
  EXPECT_EQ(tracker.Update(estimate, false, 2, 111 * kMs, 2000), 4000);  // 5000 - 1000
  EXPECT_EQ(tracker.max_ack_height(), 4000);
}

TEST(BandwidthSampler, MeasuresTheSmallerOfSendAndAckRates) {
  BandwidthSampler sampler(10);
  // The connection starts idle: the first packet starts the stretch.
  sampler.OnPacketSent(100 * kMs, 1, 1000, 0, true);
  sampler.OnPacketSent(101 * kMs, 2, 1000, 1000, true);
  const quic::AckedPacket first{1, 1000, {}};
  CongestionEventSample event =
      sampler.OnCongestionEvent(120 * kMs, {&first, 1}, {}, 0, quic::kInfiniteBandwidth, 1);
  // Sent over nothing: infinite send rate; acknowledged 1000 bytes over 20 ms.
  EXPECT_EQ(event.sample_max_bandwidth, 400'000u);
  EXPECT_EQ(event.sample_rtt, 20 * kMs);
  EXPECT_TRUE(event.last_packet_send_state.is_valid);

  const quic::AckedPacket second{2, 1000, {}};
  event =
      sampler.OnCongestionEvent(121 * kMs, {&second, 1}, {}, 400'000, quic::kInfiniteBandwidth, 1);
  // Sent 1000 bytes in the 1 ms after the start point (8 Mbit/s); acknowledged 2000 bytes in the
  // 21 ms after it, the smaller.
  EXPECT_EQ(event.sample_max_bandwidth, uint64_t{2000} * 1'000'000'000 / (21 * kMs) * 8);
  EXPECT_EQ(sampler.total_bytes_acked(), 2000);
}

TEST(BandwidthSampler, PacketsWithoutAStartPointGiveNoSample) {
  BandwidthSampler sampler(10);
  // In flight already, nothing acknowledged yet: no start point.
  sampler.OnPacketSent(100 * kMs, 1, 1000, 5000, true);
  const quic::AckedPacket acked{1, 1000, {}};
  const CongestionEventSample event =
      sampler.OnCongestionEvent(120 * kMs, {&acked, 1}, {}, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_EQ(event.sample_max_bandwidth, 0u);
  EXPECT_EQ(event.sample_rtt, kNoRtt);
  EXPECT_EQ(sampler.total_bytes_acked(), 1000);

  // A packet that was never seen, such as one sent before this controller took over.
  const quic::AckedPacket stranger{77, 1000, {}};
  const quic::LostPacket lost_stranger{78, 500};
  sampler.OnCongestionEvent(130 * kMs, {&stranger, 1}, {&lost_stranger, 1}, 0,
                            quic::kInfiniteBandwidth, 2);
  EXPECT_EQ(sampler.total_bytes_acked(), 1000);
  EXPECT_EQ(sampler.total_bytes_lost(), 500);
}

TEST(BandwidthSampler, TheAppLimitedPhaseEndsWithAPacketSentAfterIt) {
  BandwidthSampler sampler(10);
  sampler.OnPacketSent(100 * kMs, 1, 1000, 0, true);
  sampler.OnAppLimited();
  sampler.OnPacketSent(101 * kMs, 2, 1000, 1000, true);
  const quic::AckedPacket first{1, 1000, {}};
  sampler.OnCongestionEvent(120 * kMs, {&first, 1}, {}, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_TRUE(sampler.is_app_limited());
  const quic::AckedPacket second{2, 1000, {}};
  const CongestionEventSample event =
      sampler.OnCongestionEvent(121 * kMs, {&second, 1}, {}, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_FALSE(sampler.is_app_limited());
  EXPECT_TRUE(event.sample_is_app_limited);  // packet 2 left during the phase
}

}  // namespace
}  // namespace kestrune::tuic::congestion_v2
