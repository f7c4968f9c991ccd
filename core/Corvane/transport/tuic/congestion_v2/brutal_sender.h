// A controller that does not probe: it sends at a rate agreed from outside, raised to make up for
// the recent share of lost packets (by at most 1.25 times), with a window of a multiple of that
// rate times the RTT. Two transports use it, each with its own shape.
#pragma once

#include <array>

#include "core/Corvane/transport/tuic/congestion_v2/pacer.h"
#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion_v2 {

using quic::PacketNumber;

struct BrutalShape {
  Pacer::Shape pacer;
  double window_multiplier = 2;
  bool rtt_is_larger_of_latest_and_smoothed = false;
  bool window_at_least_a_datagram = true;
  bool can_send_at_full_window = true;  // in flight may equal the window
};

// The shape of this package's transports.
inline constexpr BrutalShape kBrutalShape{};

class BrutalSender final : public quic::FrameDrivenController {
 public:
  // A rate of 0 makes no sender, so that the connection keeps the controller it has.
  static quic::CongestionControllerPtr New(uint64_t bytes_per_second,
                                           const BrutalShape& shape = kBrutalShape);
  // A rate beyond the signed 64-bit range is held at its top, and one of 0 taken as 1.
  explicit BrutalSender(uint64_t bytes_per_second, const BrutalShape& shape = kBrutalShape);
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  void SetRttStats(const quic::RttStats* stats) override { rtt_stats_ = stats; }
  // Any size is accepted, smaller ones too.
  void SetMaxDatagramSize(ByteCount size) override;
  bool CanSend(ByteCount bytes_in_flight) override;
  bool HasPacingBudget(TimePoint now) override {
    return pacer_.Budget(quic::ToNanos(now)) >= max_datagram_size_;
  }
  TimePoint TimeUntilSend(ByteCount) override { return quic::FromNanos(pacer_.TimeUntilSend()); }
  void OnPacketSent(TimePoint sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(quic::ToNanos(sent_time), bytes);
  }
  void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                           std::span<const quic::AckedPacket> acked,
                           std::span<const quic::LostPacket> lost) override;
  ByteCount GetCongestionWindow() const override;
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }

  double ack_rate() const { return ack_rate_; }
  int64_t bytes_per_second() const { return bps_; }
  // The rate the pacer runs at, in bytes per second.
  int64_t PacingBandwidth() const;
  const Pacer& pacer() const { return pacer_; }

 private:
  struct PacketInfo {
    int64_t timestamp = 0;  // whole seconds
    uint64_t ack_count = 0;
    uint64_t loss_count = 0;
  };

  const quic::RttStats* rtt_stats_ = nullptr;
  int64_t bps_;
  BrutalShape shape_;
  ByteCount max_datagram_size_;
  Pacer pacer_;
  std::array<PacketInfo, 5> packet_info_slots_{};
  double ack_rate_ = 1.0;
};

}  // namespace kestrune::tuic::congestion_v2
