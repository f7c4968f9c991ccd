#include "core/Corvane/transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <array>

#include "platform/random.h"

namespace kestrune::tuic::congestion_v2 {

namespace {

constexpr RoundCount kBandwidthWindowRounds = 10;
constexpr int64_t kMinWindowDatagrams = 4;
constexpr int64_t kMinRttExpiry = 10'000'000'000;
constexpr int64_t kDefaultRtt = 100'000'000;
constexpr int64_t kProbeRttTime = 200'000'000;
constexpr ByteCount kProbeRttSlack = 1452;
constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupLossEvents = 8;
constexpr double kStartupLossShare = 0.02;
constexpr std::array<double, 8> kPacingGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

struct Profile {
  std::string_view name;
  double high_gain;
  double high_cwnd_gain;
  double cwnd_gain_constant;
  int64_t num_startup_rtts;
  bool drain_to_target;
  bool detect_overshooting;
  uint8_t bytes_lost_multiplier;
  bool ack_aggregation_in_startup;
  bool expire_ack_aggregation_in_startup;
  bool overestimate_avoidance;
  bool reduce_extra_acked_on_bandwidth_increase;
};

constexpr std::array<Profile, 3> kProfiles = {{
    {"standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false},
    {"conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true},
    {"aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false},
}};

const Profile& FindProfile(std::string_view name) {
  for (const Profile& profile : kProfiles) {
    if (profile.name == name) return profile;
  }
  return kProfiles[0];
}

Bandwidth Scale(Bandwidth bandwidth, double gain) {
  const double scaled = gain * static_cast<double>(bandwidth);
  return scaled >= 18446744073709551615.0 ? quic::kInfiniteBandwidth
                                          : static_cast<Bandwidth>(scaled);
}

}  // namespace

BbrSender::BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window,
                     std::string_view profile)
    : pacer_({},
             [this] {
               return std::max<int64_t>(
                   65536, static_cast<int64_t>(
                              std::min(static_cast<double>(PacingRate()) * 0.125, 9.2e18)));
             }),
      sampler_(kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      max_congestion_window_(max_window),
      min_congestion_window_(kMinWindowDatagrams * max_datagram_size),
      recovery_window_(max_window),
      cwnd_to_calculate_min_pacing_rate_(initial_window),
      max_datagram_size_(max_datagram_size) {
  ApplyProfile(profile);
  mode_ = BbrMode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrSender::ApplyProfile(std::string_view name) {
  profile_ = std::string(name);
  const Profile& row = FindProfile(name);
  high_gain_ = row.high_gain;
  high_cwnd_gain_ = row.high_cwnd_gain;
  drain_gain_ = 1.0 / row.high_gain;
  congestion_window_gain_constant_ = row.cwnd_gain_constant;
  num_startup_rtts_ = row.num_startup_rtts;
  drain_to_target_ = row.drain_to_target;
  detect_overshooting_ = row.detect_overshooting;
  bytes_lost_multiplier_ = row.bytes_lost_multiplier;
  enable_ack_aggregation_in_startup_ = row.ack_aggregation_in_startup;
  expire_ack_aggregation_in_startup_ = row.expire_ack_aggregation_in_startup;
  if (row.overestimate_avoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.tracker().reduce_extra_acked_on_bandwidth_increase =
      row.reduce_extra_acked_on_bandwidth_increase;
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return Scale(quic::BandwidthFromDelta(initial_congestion_window_, GetMinRtt()), high_gain_);
}

int64_t BbrSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_stats_ != nullptr && rtt_stats_->min().count() > 0) return rtt_stats_->min().count();
  return kDefaultRtt;
}

Bandwidth BbrSender::RateOverStatsMinRtt(ByteCount bytes) const {
  if (rtt_stats_ == nullptr || rtt_stats_->min().count() <= 0) return 0;
  return quic::BandwidthFromDelta(bytes, rtt_stats_->min().count());
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const int64_t best =
      max_bandwidth_.best() > INT64_MAX ? INT64_MAX : static_cast<int64_t>(max_bandwidth_.best());
  const ByteCount bdp = quic::MulDivSaturated(GetMinRtt(), best, 8'000'000'000);
  auto window = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (window == 0)
    window = static_cast<ByteCount>(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(window, min_congestion_window_);
}

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

void BbrSender::OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                             ByteCount bytes, bool retransmittable) {
  const int64_t now = quic::ToNanos(sent_time);
  pacer_.SentPacket(now, bytes);
  last_sent_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(now, number, bytes, bytes_in_flight, retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                                    std::span<const quic::AckedPacket> acked,
                                    std::span<const quic::LostPacket> lost) {
  const int64_t now = quic::ToNanos(event_time);
  const ByteCount total_acked_before = sampler_.total_bytes_acked();
  const ByteCount total_lost_before = sampler_.total_bytes_lost();
  if (prior_in_flight < GetTargetCongestionWindow(1.0)) sampler_.OnAppLimited();

  bytes_in_flight_ = prior_in_flight;
  for (const quic::AckedPacket& packet : acked) bytes_in_flight_ -= packet.bytes;
  for (const quic::LostPacket& packet : lost) bytes_in_flight_ -= packet.bytes;

  bool is_round_start = false;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().number;
    if (current_round_trip_end_ == quic::kNoPacket || current_round_trip_end_ < last_acked) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      is_round_start = true;
    }
    if (is_at_full_bandwidth_) {
      StepRecovery(recovery_state_, end_recovery_at_, recovery_window_, current_round_trip_end_,
                   !lost.empty(), is_round_start, last_sent_packet_, last_acked);
    }
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(
      now, acked, lost, max_bandwidth_.best(), quic::kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  if (sampler_.total_bytes_acked() != total_acked_before) {
    if (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.best()) {
      max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
    }
  }

  bool min_rtt_expired = false;
  if (sample.sample_rtt != kNoRtt) {
    min_rtt_expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
    if (min_rtt_expired || sample.sample_rtt < min_rtt_ || min_rtt_ == 0) {
      min_rtt_ = sample.sample_rtt;
      min_rtt_timestamp_ = now;
    }
  }

  const ByteCount bytes_lost = sampler_.total_bytes_lost() - total_lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(now, prior_in_flight, !lost.empty());
  if (is_round_start && !is_at_full_bandwidth_) {
    CheckIfFullBandwidthReached(sample.last_packet_send_state);
  }
  MaybeExitStartupOrDrain(now);
  MaybeEnterOrExitProbeRtt(now, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.total_bytes_acked() - total_acked_before;
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().number + 1);
  }
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::UpdateGainCyclePhase(int64_t now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now - last_cycle_start_ > GetMinRtt();
  if (pacing_gain_ > 1 && !has_losses &&
      prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    advance = false;
  }
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % static_cast<int>(kPacingGainCycle.size());
  last_cycle_start_ = now;
  const double next = kPacingGainCycle[cycle_current_offset_];
  if (drain_to_target_ && pacing_gain_ < 1 && next == 1 &&
      bytes_in_flight_ > GetTargetCongestionWindow(1)) {
    return;
  }
  pacing_gain_ = next;
}

void BbrSender::EnterProbeBandwidthMode(int64_t now) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_constant_;
  int offset = static_cast<int>(platform::RandomBelow(10000) % 7);
  if (offset != 0) ++offset;  // never start in the draining phase
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGainCycle[cycle_current_offset_];
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_send_state) {
  if (last_sample_is_app_limited_) return;
  const Bandwidth target = Scale(bandwidth_at_last_round_, kStartupGrowthTarget);
  if (max_bandwidth_.best() >= target) {
    bandwidth_at_last_round_ = max_bandwidth_.best();
    rounds_without_bandwidth_gain_ = 0;
    if (expire_ack_aggregation_in_startup_) {
      sampler_.tracker().filter().Reset({0, 0, 0, round_trip_count_}, round_trip_count_);
    }
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ ||
      (num_loss_events_in_round_ >= kStartupLossEvents && last_send_state.is_valid &&
       last_send_state.bytes_in_flight > 0 && bytes_lost_in_round_ > 0 &&
       bytes_lost_in_round_ >
           static_cast<ByteCount>(kStartupLossShare *
                                  static_cast<double>(last_send_state.bytes_in_flight)))) {
    is_at_full_bandwidth_ = true;
  }
}

void BbrSender::MaybeExitStartupOrDrain(int64_t now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BbrMode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrSender::MaybeEnterOrExitProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BbrMode::kProbeRtt) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < min_congestion_window_ + kProbeRttSlack) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (!is_at_full_bandwidth_) {
          mode_ = BbrMode::kStartup;
          pacing_gain_ = high_gain_;
          congestion_window_gain_ = high_cwnd_gain_;
        } else {
          EnterProbeBandwidthMode(now);
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  const Bandwidth best = max_bandwidth_.best();
  if (best == 0) return;
  const Bandwidth target = Scale(best, pacing_gain_);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  if (pacing_rate_ == 0 && rtt_stats_ != nullptr && rtt_stats_->min().count() > 0) {
    pacing_rate_ = RateOverStatsMinRtt(initial_congestion_window_);
    return;
  }
  if (detect_overshooting_) {
    bytes_lost_while_detecting_overshooting_ += bytes_lost;
    if (pacing_rate_ > target && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ ||
         bytes_lost_while_detecting_overshooting_ * bytes_lost_multiplier_ >
             initial_congestion_window_)) {
      // Without a minimum RTT there is no floor to compute: the rate stays where it is.
      const Bandwidth floor = RateOverStatsMinRtt(cwnd_to_calculate_min_pacing_rate_);
      if (floor != 0) {
        pacing_rate_ = std::max(target, floor);
        bytes_lost_while_detecting_overshooting_ = 0;
        detect_overshooting_ = false;
      }
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount extra_acked) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target += sampler_.max_ack_height();
  } else if (enable_ack_aggregation_in_startup_) {
    target += extra_acked;
  }
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target ||
             sampler_.total_bytes_acked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_,
                                  std::max(min_congestion_window_, max_congestion_window_));
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recovery_state_ == BbrRecoveryState::kNotInRecovery) return;
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(bytes_in_flight_ + bytes_acked, min_congestion_window_);
    return;
  }
  recovery_window_ =
      bytes_lost > recovery_window_ ? max_datagram_size_ : recovery_window_ - bytes_lost;
  if (recovery_state_ == BbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
  recovery_window_ =
      std::max({recovery_window_, bytes_in_flight_ + bytes_acked, min_congestion_window_});
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // The size may also fall (a path that carries less); the windows follow it either way.
  if (size <= 0 || size == max_datagram_size_) {
    pacer_.SetMaxDatagramSize(size > 0 ? size : pacer_.max_datagram_size());
    return;
  }
  const ByteCount old_size = max_datagram_size_;
  const ByteCount old_min = min_congestion_window_;
  const ByteCount old_initial = initial_congestion_window_;
  auto rescale = [&](ByteCount value) { return quic::MulDivSaturated(value, size, old_size); };
  max_datagram_size_ = size;
  initial_congestion_window_ = rescale(initial_congestion_window_);
  max_congestion_window_ = rescale(max_congestion_window_);
  cwnd_to_calculate_min_pacing_rate_ = rescale(cwnd_to_calculate_min_pacing_rate_);
  min_congestion_window_ = kMinWindowDatagrams * size;
  const ByteCount ceiling = std::max(min_congestion_window_, max_congestion_window_);
  if (congestion_window_ == old_min) {
    congestion_window_ = min_congestion_window_;
  } else if (congestion_window_ == old_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, ceiling);
  }
  recovery_window_ = std::clamp(recovery_window_, min_congestion_window_, ceiling);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace kestrune::tuic::congestion_v2
