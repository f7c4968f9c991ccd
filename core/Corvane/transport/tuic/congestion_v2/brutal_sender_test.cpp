#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/Corvane/transport/hysteria/congestion/brutal.h"

namespace kestrune::tuic::congestion_v2 {
namespace {

// One acknowledgement frame at second `second` with `acks` acknowledged and `losses` lost packets.
void Frame(quic::CongestionController& sender, int64_t second, int acks, int losses) {
  std::vector<quic::AckedPacket> acked(acks, {1, 1200, {}});
  std::vector<quic::LostPacket> lost(losses, {1, 1200});
  sender.OnCongestionEventEx(0, quic::FromNanos(second * 1'000'000'000 + 1), acked, lost);
}

TEST(BrutalSender, TheWindowIsTheRateTimesTheRttOfEachShape) {
  quic::RttStats rtt;
  rtt.Update(std::chrono::milliseconds(50), Duration::zero());
  rtt.Update(std::chrono::milliseconds(60), Duration::zero());  // smoothed 51.25 ms
  BrutalSender ours(12'500'000);
  auto theirs = hysteria::congestion::NewBrutalSender(12'500'000);
  // Before any statistics, both shapes give 10240 bytes.
  EXPECT_EQ(ours.GetCongestionWindow(), 10240);
  EXPECT_EQ(theirs->GetCongestionWindow(), 10240);
  ours.SetRttStats(&rtt);
  theirs->SetRttStats(&rtt);
  EXPECT_EQ(ours.GetCongestionWindow(), 1'281'250);     // 2 x 51.25 ms x 12.5 MB/s
  EXPECT_EQ(theirs->GetCongestionWindow(), 1'125'000);  // 1.5 x 60 ms x 12.5 MB/s
  EXPECT_TRUE(ours.CanSend(1'281'250));
  EXPECT_FALSE(theirs->CanSend(1'125'000));
}

TEST(BrutalSender, LossRaisesTheRateByAtMostAQuarter) {
  struct Case {
    int acks;
    int losses;
    double ack_rate;
  };
  for (const Case& c :
       {Case{30, 19, 1.0}, Case{60, 40, 0.8}, Case{90, 10, 0.9}, Case{10, 90, 0.8}}) {
    BrutalSender sender(1'000'000);
    Frame(sender, 10, c.acks, c.losses);
    EXPECT_DOUBLE_EQ(sender.ack_rate(), c.ack_rate) << c.acks << "/" << c.losses;
    EXPECT_EQ(sender.PacingBandwidth(), static_cast<int64_t>(1'000'000 / c.ack_rate));
  }
}

TEST(BrutalSender, CountsTheLastFiveSecondsOnly) {
  BrutalSender sender(1'000'000);
  Frame(sender, 10, 40, 40);
  Frame(sender, 14, 0, 0);  // still within five seconds: 40 / 80
  EXPECT_DOUBLE_EQ(sender.ack_rate(), 0.8);
  Frame(sender, 15, 30, 0);  // the slot of second 10 is overwritten
  EXPECT_DOUBLE_EQ(sender.ack_rate(), 1.0);
}

TEST(BrutalSender, ExtremeRatesNeitherStallNorOverflow) {
  EXPECT_EQ(BrutalSender::New(0), nullptr);
  EXPECT_EQ(hysteria::congestion::NewBrutalSender(0), nullptr);

  quic::RttStats rtt;
  rtt.Update(std::chrono::seconds(2), Duration::zero());
  for (uint64_t rate : {uint64_t{1}, ~uint64_t{0}, uint64_t{1} << 63}) {
    BrutalSender sender(rate);
    sender.SetRttStats(&rtt);
    EXPECT_GT(sender.bytes_per_second(), 0);
    EXPECT_GT(sender.GetCongestionWindow(), 0) << rate;
    const int64_t t = 1'000'000'000;
    for (PacketNumber n = 0; n < 20; ++n) sender.OnPacketSent(quic::FromNanos(t), 0, n, 1280, true);
    const int64_t wait = quic::ToNanos(sender.TimeUntilSend(0));
    EXPECT_GE(wait, 0) << rate;
    EXPECT_TRUE(wait == 0 || wait >= t + 1'000'000) << rate;
  }
}

TEST(BrutalSender, AcceptsASmallerDatagramSize) {
  BrutalSender sender(1'000'000);
  sender.SetMaxDatagramSize(1200);
  EXPECT_EQ(sender.pacer().max_datagram_size(), 1200);
  EXPECT_FALSE(sender.InSlowStart());
  EXPECT_FALSE(sender.InRecovery());
}

}  // namespace
}  // namespace kestrune::tuic::congestion_v2
