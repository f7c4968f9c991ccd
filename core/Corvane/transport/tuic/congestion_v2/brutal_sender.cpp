/*
 * Turns a fixed rate into a pacing rate and a window, both divided by the recent share of packets
 * acknowledged. Each congestion event adds its counts to a small ring of one-second slots and
 * recomputes ack_rate_. The pacer's callback and GetCongestionWindow read that value when they are
 * next called, so no event has to push a new rate to them.
 */
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"

#include <algorithm>

namespace kestrune::tuic::congestion_v2 {

namespace {
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr ByteCount kWindowWithoutRtt = 10240;
}  // namespace

quic::CongestionControllerPtr BrutalSender::New(uint64_t bytes_per_second,
                                                const BrutalShape& shape) {
  if (bytes_per_second == 0) return nullptr;
  return std::make_unique<BrutalSender>(bytes_per_second, shape);
}

// The pacer's callback holds this, so the sender can't be copied or moved. ack_rate_ is
// initialised after pacer_, so the callback has no usable value until construction is over.
BrutalSender::BrutalSender(uint64_t bytes_per_second, const BrutalShape& shape)
    : bps_(static_cast<int64_t>(std::clamp<uint64_t>(bytes_per_second, 1, INT64_MAX))),
      shape_(shape),
      max_datagram_size_(shape.pacer.max_datagram_size),
      pacer_(shape.pacer, [this] { return PacingBandwidth(); }) {}

int64_t BrutalSender::PacingBandwidth() const {
  const double rate = static_cast<double>(bps_) / ack_rate_;
  // Converting a double beyond the int64_t range is undefined, so the limit sits just below 2^63.
  return rate >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(rate);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

bool BrutalSender::CanSend(ByteCount bytes_in_flight) {
  const ByteCount window = GetCongestionWindow();
  return shape_.can_send_at_full_window ? window >= bytes_in_flight : bytes_in_flight < window;
}

ByteCount BrutalSender::GetCongestionWindow() const {
  // This fallback skips both the scaling and the one-datagram floor below.
  if (rtt_stats_ == nullptr) return kWindowWithoutRtt;
  Duration rtt = rtt_stats_->smoothed();
  if (shape_.rtt_is_larger_of_latest_and_smoothed) rtt = std::max(rtt, rtt_stats_->latest());
  if (rtt <= Duration::zero()) return kWindowWithoutRtt;
  const double seconds = static_cast<double>(rtt.count()) / 1e9;
  // At 10,000,000 bytes per second, a 50 ms RTT, a multiplier of 2 and an ack rate of 0.8, the
  // window is 1,250,000 bytes.
  const double window = seconds * static_cast<double>(bps_) * shape_.window_multiplier / ack_rate_;
  ByteCount result = window >= 9.2e18 ? INT64_MAX : static_cast<ByteCount>(window);
  if (shape_.window_at_least_a_datagram) result = std::max(result, max_datagram_size_);
  return result;
}

void BrutalSender::OnCongestionEventEx(ByteCount, TimePoint event_time,
                                       std::span<const quic::AckedPacket> acked,
                                       std::span<const quic::LostPacket> lost) {
  const int64_t second = quic::ToNanos(event_time) / 1'000'000'000;
  // Seconds 7 and 12 share slot 2, so the timestamp tells whether the slot's counts belong to the
  // current second or have to be replaced.
  PacketInfo& slot = packet_info_slots_[static_cast<size_t>(second % 5)];
  if (slot.timestamp == second) {
    slot.ack_count += acked.size();
    slot.loss_count += lost.size();
  } else {
    slot = {second, acked.size(), lost.size()};
  }
  uint64_t acks = 0;
  uint64_t losses = 0;
  for (const PacketInfo& info : packet_info_slots_) {
    // After a quiet spell, slots not yet reused still hold old counts, which are skipped here.
    if (info.timestamp < second - 5) continue;
    acks += info.ack_count;
    losses += info.loss_count;
  }
  // Below 50 packets a few losses would swing the ratio, so the rate is left uncorrected. This
  // also keeps the division below from having a zero divisor.
  if (acks + losses < kMinSampleCount) {
    ack_rate_ = 1.0;
    return;
  }
  // With 90 acknowledged and 10 lost the result is 0.9; with 60 and 40 it is held at 0.8.
  ack_rate_ = std::max(kMinAckRate, static_cast<double>(acks) / static_cast<double>(acks + losses));
}

}  // namespace kestrune::tuic::congestion_v2
