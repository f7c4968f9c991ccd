#include "core/Corvane/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>

namespace kestrune::tuic::congestion {

namespace {
constexpr double kRenoBeta = 0.7;
constexpr ByteCount kWindowLimitSlackDatagrams = 3;
}  // namespace

CubicSender::CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_window,
                         ByteCount max_window)
    : pacer_(NewPacer([this] { return BandwidthEstimate(); })),
      reno_(reno),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      initial_max_congestion_window_(max_window),
      max_datagram_size_(max_datagram_size) {}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr || rtt_stats_->smoothed().count() <= 0) {
    return quic::kInfiniteBandwidth;
  }
  return quic::BandwidthFromDelta(congestion_window_, rtt_stats_->smoothed().count());
}

void CubicSender::OnPacketSent(TimePoint sent_time, ByteCount, PacketNumber number, ByteCount bytes,
                               bool retransmittable) {
  pacer_.SentPacket(quic::ToNanos(sent_time), bytes);
  if (!retransmittable) return;
  largest_sent_ = number;
  hybrid_slow_start_.OnPacketSent(number);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rtt_stats_ == nullptr) return;
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->latest().count(),
                                             rtt_stats_->min().count(),
                                             congestion_window_ / max_datagram_size_)) {
    slow_start_threshold_ = congestion_window_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount prior_in_flight,
                                TimePoint event_time) {
  largest_acked_ = std::max(largest_acked_, number);
  if (InRecovery()) return;
  MaybeIncreaseWindow(bytes, prior_in_flight, quic::ToNanos(event_time));
  if (InSlowStart() && hybrid_slow_start_.IsEndOfRound(number)) {
    hybrid_slow_start_.StartNewRound();
  }
}

bool CubicSender::IsWindowLimited(ByteCount bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  const ByteCount available = congestion_window_ - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  return slow_start_limited || available <= kWindowLimitSlackDatagrams * max_datagram_size_;
}

void CubicSender::MaybeIncreaseWindow(ByteCount acked, ByteCount prior_in_flight,
                                      int64_t event_time) {
  if (!IsWindowLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= MaxWindow()) return;
  if (InSlowStart()) {
    congestion_window_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    if (num_acked_packets_ >= static_cast<uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  const int64_t min_rtt = rtt_stats_ != nullptr ? rtt_stats_->min().count() : 0;
  congestion_window_ = std::min(
      MaxWindow(), cubic_.CongestionWindowAfterAck(acked, congestion_window_, min_rtt, event_time));
}

void CubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // One reduction per window of data: losses of packets sent before it do not count again.
  if (number <= largest_sent_at_last_cutback_) return;
  last_cutback_exited_slow_start_ = InSlowStart();
  if (reno_) {
    congestion_window_ =
        static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  congestion_window_ = std::max(congestion_window_, MinWindow());
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_;
  num_acked_packets_ = 0;
}

void CubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = quic::kNoPacket;
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  slow_start_threshold_ = congestion_window_ / 2;
  congestion_window_ = MinWindow();
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0) return;
  if (congestion_window_ == MinWindow()) congestion_window_ = 2 * size;
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace kestrune::tuic::congestion
