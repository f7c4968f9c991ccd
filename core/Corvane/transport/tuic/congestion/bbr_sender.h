// The older BBR controller: BBR's modes and rounds, but its bandwidth estimate is the window over
// the smoothed RTT, its window lies between a floor of datagram size times initial window and
// 10000 datagrams, and it paces at 1.25 times that estimate.
#pragma once

#include "core/Corvane/transport/tuic/congestion/bandwidth_sampler.h"
#include "core/Corvane/transport/tuic/congestion/pacer.h"
#include "core/Corvane/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/Corvane/transport/tuic/congestion_v2/windowed_filter.h"
#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion {

using congestion_v2::BbrMode;
using congestion_v2::BbrRecoveryState;

class BbrSender final : public quic::FrameDrivenController {
 public:
  BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window);
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  void SetRttStats(const quic::RttStats* stats) override { rtt_stats_ = stats; }
  // A smaller size is accepted as well as a larger one.
  void SetMaxDatagramSize(ByteCount size) override;
  bool CanSend(ByteCount bytes_in_flight) override {
    bytes_in_flight_ = bytes_in_flight;
    return bytes_in_flight < GetCongestionWindow();
  }
  bool HasPacingBudget(TimePoint now) override {
    return pacer_.Budget(quic::ToNanos(now)) >= max_datagram_size_;
  }
  TimePoint TimeUntilSend(ByteCount bytes_in_flight) override {
    bytes_in_flight_ = bytes_in_flight;
    return quic::FromNanos(pacer_.TimeUntilSend());
  }
  void OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                           std::span<const quic::AckedPacket> acked,
                           std::span<const quic::LostPacket> lost) override;
  ByteCount GetCongestionWindow() const override;
  bool InSlowStart() const override { return mode_ == BbrMode::kStartup; }
  bool InRecovery() const override { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }

  Bandwidth BandwidthEstimate() const;
  BbrMode mode() const { return mode_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  ByteCount congestion_window() const { return congestion_window_; }
  int64_t min_rtt() const { return min_rtt_; }

 private:
  using Filter =
      congestion_v2::WindowedFilter<int64_t, int64_t, congestion_v2::CompareValues<int64_t>, true>;

  // The initial window is already a byte count: multiplied by the datagram size once more, as it
  // once was, the floor rose above the ceiling and the sender stopped reacting to loss.
  ByteCount Floor() const { return initial_congestion_window_; }
  ByteCount GetTargetCongestionWindow(double gain) const;
  bool UpdateSamplesAndMinRtt(int64_t now, std::span<const quic::AckedPacket> acked);
  // Tracks acknowledgements arriving faster than the estimate explains.
  void UpdateAckAggregation(int64_t now, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeEnterOrExitProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired);
  void CalculateCongestionWindow(ByteCount bytes_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  BbrMode mode_ = BbrMode::kStartup;
  const quic::RttStats* rtt_stats_ = nullptr;
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  Filter max_bandwidth_{10};
  Filter max_ack_height_{10};
  int64_t aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  int64_t min_rtt_ = 0;
  int64_t min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_cwnd_gain_ = 2.77;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_const_ = 2.0;
  int64_t num_startup_rtts_ = 3;
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  int64_t exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  Pacer pacer_;
  ByteCount max_datagram_size_;
};

}  // namespace kestrune::tuic::congestion
