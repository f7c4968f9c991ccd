// A BBR congestion controller: Startup, Drain, ProbeBW and ProbeRTT over a windowed maximum of the
// delivery rate and a minimum RTT that expires, with a recovery window, an allowance for
// acknowledgement aggregation, a Startup exit on heavy loss and three tuning profiles.
#pragma once

#include <string>
#include <string_view>

#include "core/Corvane/transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "core/Corvane/transport/tuic/congestion_v2/pacer.h"
#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion_v2 {

// A sender begins in kStartup, and InSlowStart is true for that mode alone, so a sender in kDrain
// already counts as out of slow start.
enum class BbrMode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
// InRecovery reports true for both kConservation and kGrowth. The two differ in how long they
// last: conservation covers the first round after a loss, and growth the rest of the recovery.
enum class BbrRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

// One acknowledgement frame's step through the recovery states, as both kinds of BBR take it:
// a loss enters conservation and starts a new round at the last packet sent; recovery ends once a
// packet sent after the last loss is acknowledged in a frame without losses.
inline void StepRecovery(BbrRecoveryState& state, PacketNumber& end_recovery_at,
                         ByteCount& recovery_window, PacketNumber& round_trip_end, bool has_losses,
                         bool is_round_start, PacketNumber last_sent, PacketNumber last_acked) {
  // This runs in every state, so a loss in the middle of recovery pushes the end further out. With
  // a loss seen when packet 50 was the last sent, recovery can't end before 51 is acknowledged;
  // another loss seen at 70 moves that to 71.
  if (has_losses) end_recovery_at = last_sent;
  switch (state) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        // Entry is the only place that clears the window and moves the end of the round. Later
        // losses leave both alone, so they neither restart conservation nor throw away the window
        // built up since. The break below also means that the frame that enters recovery never
        // ends it.
        state = BbrRecoveryState::kConservation;
        recovery_window = 0;
        round_trip_end = last_sent;
      }
      break;
    case BbrRecoveryState::kConservation:
      // The caller has to work out is_round_start for this frame beforehand. Because entry set the
      // round's end to the last packet sent, conservation is meant to last until acknowledgements
      // pass that packet.
      if (is_round_start) state = BbrRecoveryState::kGrowth;
      // Falling through lets a single frame both finish conservation and leave recovery, and lets
      // recovery end straight from conservation when no round has started.
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      // The comparison is strict: with end_recovery_at at 50, acknowledging 50 itself is not
      // enough, since that packet was sent no later than the loss was noticed.
      if (!has_losses && last_acked > end_recovery_at) state = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

// Sending passes two separate gates: CanSend holds the bytes in flight below the window, and
// HasPacingBudget spreads packets out in time. A caller that respects only one of them can either
// overfill the path or send in bursts. OnPacketSent and OnCongestionEventEx supply the state
// behind both answers.
class BbrSender final : public quic::FrameDrivenController {
 public:
  // `profile` is "standard", "conservative" or "aggressive"; any other text means "standard".
  BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window,
            std::string_view profile);
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  // The pointer is kept, not owned, so the statistics have to outlive their use here. It is null
  // until this call, and the sender can already pace before then.
  void SetRttStats(const quic::RttStats* stats) override { rtt_stats_ = stats; }
  void SetMaxDatagramSize(ByteCount size) override;
  // In flight equal to the window is refused. The limit is the value of GetCongestionWindow, which
  // in ProbeRTT is lower than the stored congestion_window_.
  bool CanSend(ByteCount bytes_in_flight) override {
    return bytes_in_flight < GetCongestionWindow();
  }
  // A full datagram's worth of budget is required even when the next packet would be smaller, so
  // max_datagram_size_ and the pacer's own size need to move together.
  bool HasPacingBudget(TimePoint now) override {
    return pacer_.Budget(quic::ToNanos(now)) >= max_datagram_size_;
  }
  TimePoint TimeUntilSend(ByteCount) override { return quic::FromNanos(pacer_.TimeUntilSend()); }
  void OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                           std::span<const quic::AckedPacket> acked,
                           std::span<const quic::LostPacket> lost) override;
  ByteCount GetCongestionWindow() const override;
  bool InSlowStart() const override { return mode_ == BbrMode::kStartup; }
  bool InRecovery() const override { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }

  Bandwidth PacingRate() const;
  BbrMode mode() const { return mode_; }
  const std::string& profile() const { return profile_; }
  double high_gain() const { return high_gain_; }
  double high_cwnd_gain() const { return high_cwnd_gain_; }
  double drain_gain() const { return drain_gain_; }
  double pacing_gain() const { return pacing_gain_; }
  double congestion_window_gain_constant() const { return congestion_window_gain_constant_; }
  int64_t num_startup_rtts() const { return num_startup_rtts_; }
  bool drain_to_target() const { return drain_to_target_; }
  bool detect_overshooting() const { return detect_overshooting_; }
  uint8_t bytes_lost_multiplier() const { return bytes_lost_multiplier_; }
  bool enable_ack_aggregation_during_startup() const { return enable_ack_aggregation_in_startup_; }
  bool expire_ack_aggregation_in_startup() const { return expire_ack_aggregation_in_startup_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  // This is the stored window, which can differ from what GetCongestionWindow returns: during
  // ProbeRTT the stored value is kept while the effective one drops to four datagrams.
  ByteCount congestion_window() const { return congestion_window_; }
  ByteCount initial_congestion_window() const { return initial_congestion_window_; }
  ByteCount max_congestion_window() const { return max_congestion_window_; }
  ByteCount min_congestion_window() const { return min_congestion_window_; }
  ByteCount max_datagram_size() const { return max_datagram_size_; }
  // The estimate is in bits per second, unlike the windows, which are in bytes: 10,000 bytes per
  // millisecond shows up as about 80,000,000.
  Bandwidth bandwidth_estimate() const { return max_bandwidth_.best(); }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  using BandwidthFilter = WindowedFilter<Bandwidth, RoundCount, CompareValues<Bandwidth>>;

  void ApplyProfile(std::string_view profile);
  int64_t GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  void UpdateGainCyclePhase(int64_t now, ByteCount prior_in_flight, bool has_losses);
  void EnterProbeBandwidthMode(int64_t now);
  void CheckIfFullBandwidthReached(const SendTimeState& last_send_state);
  void MaybeExitStartupOrDrain(int64_t now);
  void MaybeEnterOrExitProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount extra_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  // The rate of `bytes` over the statistics' minimum RTT; 0 when there is none yet.
  Bandwidth RateOverStatsMinRtt(ByteCount bytes) const;

  const quic::RttStats* rtt_stats_ = nullptr;
  // Members are initialised in declaration order, so the pacer is built before the windows and
  // max_datagram_size_ below have values. Its construction can't rely on them.
  Pacer pacer_;
  BbrMode mode_ = BbrMode::kStartup;
  BandwidthSampler sampler_;
  RoundCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = quic::kNoPacket;
  PacketNumber current_round_trip_end_ = quic::kNoPacket;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  // The window of this maximum is counted in rounds, not in time, so round_trip_count_ has to
  // advance for old samples to expire.
  BandwidthFilter max_bandwidth_;
  int64_t min_rtt_ = 0;
  int64_t min_rtt_timestamp_ = 0;
  // The four windows have no default value, so the constructor has to set each of them. They are
  // byte counts tied to the datagram size and are rescaled when that size changes.
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  // This holds the text given by the caller, even when the name is unknown and the standard values
  // were applied.
  std::string profile_;
  double high_gain_ = 0;
  double high_cwnd_gain_ = 0;
  double drain_gain_ = 0;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = 0;
  double congestion_window_gain_ = 0;
  double congestion_window_gain_constant_ = 0;
  int64_t num_startup_rtts_ = 0;
  int cycle_current_offset_ = 0;
  int64_t last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  int64_t exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = quic::kNoPacket;
  ByteCount recovery_window_;
  bool enable_ack_aggregation_in_startup_ = false;
  bool expire_ack_aggregation_in_startup_ = false;
  bool drain_to_target_ = false;
  bool detect_overshooting_ = false;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  uint8_t bytes_lost_multiplier_ = 0;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
};

}  // namespace kestrune::tuic::congestion_v2
