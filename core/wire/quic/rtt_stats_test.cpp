#include "core/wire/quic/rtt_stats.h"

#include <gtest/gtest.h>

#include "core/wire/quic/varint.h"

namespace kestrune::quic {
namespace {

TEST(RttStats, FollowsTheWeightedMeanAndKeepsTheMinimumUnreduced) {
  RttStats stats;
  EXPECT_FALSE(stats.has_sample());
  stats.Update(0ms, 0ms);  // ignored
  EXPECT_FALSE(stats.has_sample());

  stats.Update(100ms, 40ms);  // the first sample takes no delay off
  EXPECT_EQ(stats.smoothed(), 100ms);
  EXPECT_EQ(stats.mean_deviation(), 50ms);
  EXPECT_EQ(stats.min(), 100ms);

  stats.Update(180ms, 40ms);  // 140 ms after the delay
  EXPECT_EQ(stats.latest(), 180ms);
  EXPECT_EQ(stats.smoothed(), 105ms);
  EXPECT_EQ(stats.mean_deviation(), 47500us);
  EXPECT_EQ(stats.min(), 100ms);

  // A delay that would take the sample below the minimum is not believed.
  stats.Update(120ms, 40ms);
  EXPECT_EQ(stats.smoothed(), 106875us);

  stats.Update(60ms, 10ms);
  EXPECT_EQ(stats.min(), 60ms);
}

// A peer may report any delay that a varint holds, in units as large as 2^20 microseconds: one
// beyond any clock is the longest that a setting can name, which no sample is shortened by.
TEST(RttStats, AnAckDelayBeyondAnyClockIsTheLongestAndLeavesTheSampleWhole) {
  EXPECT_EQ(AckDelay(25, 3), 200us);
  for (const uint64_t exponent : {0, 3, 20}) {
    const Duration delay = AckDelay(kMaxVarint, exponent);
    EXPECT_GT(delay, 0s) << exponent;
    EXPECT_LE(delay, kLongestSetting) << exponent;
  }
  RttStats stats;
  stats.Update(100ms, 0ms);
  stats.Update(120ms, AckDelay(kMaxVarint, 3));
  EXPECT_EQ(stats.smoothed(), 102500us);
}

}  // namespace
}  // namespace kestrune::quic
