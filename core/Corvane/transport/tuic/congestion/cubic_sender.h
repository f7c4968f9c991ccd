// A loss-based controller: slow start (ended early by the delay test of HybridSlowStart), then
// CUBIC growth or NewReno's one datagram per window, halving by 0.7 once per window of data lost.
#pragma once

#include "core/Corvane/transport/tuic/congestion/cubic.h"
#include "core/Corvane/transport/tuic/congestion/hybrid_slow_start.h"
#include "core/Corvane/transport/tuic/congestion/pacer.h"
#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion {

using quic::PacketNumber;

class CubicSender final : public quic::CongestionController {
 public:
  CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_window,
              ByteCount max_window);
  CubicSender(const CubicSender&) = delete;
  CubicSender& operator=(const CubicSender&) = delete;

  void SetRttStats(const quic::RttStats* stats) override { rtt_stats_ = stats; }
  // A smaller size is accepted as well as a larger one.
  void SetMaxDatagramSize(ByteCount size) override;
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestion_window_; }
  bool HasPacingBudget(TimePoint now) override {
    return pacer_.Budget(quic::ToNanos(now)) >= max_datagram_size_;
  }
  TimePoint TimeUntilSend(ByteCount) override { return quic::FromNanos(pacer_.TimeUntilSend()); }
  void OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount prior_in_flight,
                     TimePoint event_time) override;
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                         ByteCount prior_in_flight) override;
  void OnCongestionEventEx(ByteCount, TimePoint, std::span<const quic::AckedPacket>,
                           std::span<const quic::LostPacket>) override {}
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  ByteCount GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return congestion_window_ < slow_start_threshold_; }
  bool InRecovery() const override {
    return largest_acked_ != quic::kNoPacket && largest_acked_ <= largest_sent_at_last_cutback_;
  }

  Bandwidth BandwidthEstimate() const;
  ByteCount slow_start_threshold() const { return slow_start_threshold_; }
  const Cubic& cubic() const { return cubic_; }
  const HybridSlowStart& hybrid_slow_start() const { return hybrid_slow_start_; }
  PacketNumber largest_sent_at_last_cutback() const { return largest_sent_at_last_cutback_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  void MaybeIncreaseWindow(ByteCount acked, ByteCount prior_in_flight, int64_t event_time);
  bool IsWindowLimited(ByteCount bytes_in_flight) const;
  ByteCount MaxWindow() const { return kMaxWindowDatagrams * max_datagram_size_; }
  ByteCount MinWindow() const { return 2 * max_datagram_size_; }

  static constexpr ByteCount kMaxWindowDatagrams = 20000;

  HybridSlowStart hybrid_slow_start_;
  const quic::RttStats* rtt_stats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largest_sent_ = quic::kNoPacket;
  PacketNumber largest_acked_ = quic::kNoPacket;
  PacketNumber largest_sent_at_last_cutback_ = quic::kNoPacket;
  bool last_cutback_exited_slow_start_ = false;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_ = (int64_t{1} << 62) - 1;
  uint64_t num_acked_packets_ = 0;
  ByteCount initial_congestion_window_;
  ByteCount initial_max_congestion_window_;
  ByteCount max_datagram_size_;
};

}  // namespace kestrune::tuic::congestion
