#include "core/Corvane/transport/tuic/congestion/bbr_sender.h"

#include <algorithm>

namespace kestrune::tuic::congestion {

namespace {
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kMinRttExpiry = 10'000'000'000;
constexpr int64_t kProbeRttTime = 200'000'000;
constexpr int64_t kDefaultRtt = 100'000'000;
constexpr ByteCount kMaxWindowDatagrams = 10000;
}  // namespace

BbrSender::BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window)
    : congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      recovery_window_(max_window),
      pacer_(NewPacer([this] { return BandwidthEstimate(); })),
      max_datagram_size_(max_datagram_size) {}

Bandwidth BbrSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr || rtt_stats_->smoothed().count() <= 0) {
    return quic::kInfiniteBandwidth;
  }
  return quic::BandwidthFromDelta(GetCongestionWindow(), rtt_stats_->smoothed().count());
}

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::kProbeRtt) return Floor();
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const int64_t rtt = min_rtt_ > 0 ? min_rtt_ : kDefaultRtt;
  // An infinite estimate wraps to -1 here, as a signed count.
  const auto bandwidth = static_cast<int64_t>(BandwidthEstimate());
  const auto bdp =
      static_cast<int64_t>(static_cast<uint64_t>(rtt) * static_cast<uint64_t>(bandwidth));
  auto window = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (window == 0)
    window = static_cast<ByteCount>(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(window, Floor());
}

void BbrSender::OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                             ByteCount bytes, bool retransmittable) {
  const int64_t now = quic::ToNanos(sent_time);
  pacer_.SentPacket(now, bytes);
  last_send_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0 && sampler_.is_app_limited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = now;
  sampler_.OnPacketSent(now, number, bytes, bytes_in_flight, retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount, TimePoint event_time,
                                    std::span<const quic::AckedPacket> acked,
                                    std::span<const quic::LostPacket> lost) {
  const int64_t now = quic::ToNanos(event_time);
  const ByteCount total_acked_before = sampler_.total_bytes_acked();
  for (const quic::LostPacket& packet : lost) sampler_.OnPacketLost(packet.number);

  bool is_round_start = false;
  bool min_rtt_expired = false;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().number;
    if (current_round_trip_end_ == 0 || current_round_trip_end_ < last_acked) {
      current_round_trip_end_ = last_acked;
      ++round_trip_count_;
      is_round_start = true;
    }
    min_rtt_expired = UpdateSamplesAndMinRtt(now, acked);
    // Recovery lasts until a packet sent after the last loss is acknowledged without new losses.
    StepRecovery(recovery_state_, end_recovery_at_, recovery_window_, current_round_trip_end_,
                 !lost.empty(), is_round_start, last_send_packet_, last_acked);
    UpdateAckAggregation(now, sampler_.total_bytes_acked() - total_acked_before);
  }
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BbrMode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) {
    mode_ = BbrMode::kProbeBw;
    congestion_window_gain_ = congestion_window_gain_const_;
  }
  MaybeEnterOrExitProbeRtt(now, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.total_bytes_acked() - total_acked_before;
  ByteCount bytes_lost = 0;
  for (const quic::LostPacket& packet : lost) bytes_lost += packet.bytes;
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool BbrSender::UpdateSamplesAndMinRtt(int64_t now, std::span<const quic::AckedPacket> acked) {
  int64_t sample_rtt = INT64_MAX;
  for (const quic::AckedPacket& packet : acked) {
    if (packet.bytes == 0) return false;
    const BandwidthSample sample = sampler_.OnPacketAcked(now, packet.number);
    last_sample_is_app_limited_ = sample.state_at_send.is_app_limited;
    if (sample.rtt > 0) sample_rtt = std::min(sample_rtt, sample.rtt);
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > BandwidthEstimate()) {
      const int64_t bandwidth =
          sample.bandwidth > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sample.bandwidth);
      max_bandwidth_.Update(bandwidth, round_trip_count_);
    }
  }
  if (sample_rtt == INT64_MAX) return false;
  const bool expired = min_rtt_ > 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::UpdateAckAggregation(int64_t now, ByteCount newly_acked) {
  const int64_t expected =
      static_cast<int64_t>(static_cast<uint64_t>(max_bandwidth_.best()) *
                           static_cast<uint64_t>(now - aggregation_epoch_start_time_));
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = now;
    return;
  }
  aggregation_epoch_bytes_ += newly_acked;
  // After a quiet spell the product may have wrapped round below zero, and the excess run past the
  // range: it is then the most there is.
  const ByteCount excess = expected < aggregation_epoch_bytes_ - INT64_MAX
                               ? INT64_MAX
                               : aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(excess, round_trip_count_);
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  const Bandwidth estimate = BandwidthEstimate();
  const double target = static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget;
  if (target < 18446744073709551615.0 && estimate >= static_cast<Bandwidth>(target)) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeEnterOrExitProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BbrMode::kProbeRtt) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < Floor() + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          mode_ = BbrMode::kProbeBw;
          congestion_window_gain_ = congestion_window_gain_const_;
        } else {
          mode_ = BbrMode::kStartup;
          congestion_window_gain_ = high_cwnd_gain_;
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    // Held at the top of the range, where it would otherwise wrap round below the floor.
    const ByteCount height = max_ack_height_.best();
    target = height > INT64_MAX - target ? INT64_MAX : target + height;
  }
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target ||
             sampler_.total_bytes_acked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::max(congestion_window_, Floor());
  congestion_window_ = std::min(congestion_window_, max_datagram_size_ * kMaxWindowDatagrams);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recovery_state_ == BbrRecoveryState::kNotInRecovery) return;
  if (recovery_window_ == 0) {
    recovery_window_ = bytes_acked + bytes_in_flight_;
  } else {
    recovery_window_ =
        bytes_lost > recovery_window_ ? max_datagram_size_ : recovery_window_ - bytes_lost;
    if (recovery_state_ == BbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
    recovery_window_ = std::max(recovery_window_, bytes_acked + bytes_in_flight_);
  }
  recovery_window_ = std::max(recovery_window_, Floor());
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0) return;
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace kestrune::tuic::congestion
