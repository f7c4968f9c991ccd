#include "core/wire/quic/new_reno.h"

#include <algorithm>

namespace kestrune::quic {
namespace {

constexpr ByteCount kInitialWindowPackets = 10;
constexpr ByteCount kMinimumWindowPackets = 2;
constexpr int kBurstPackets = 10;
// The pacer waits no less than this, and a burst holds at least what the rate brings in it: a
// fast path is paced in runs of a millisecond rather than one wake-up of the sender for each few
// packets, which cost it more than the packets did.
constexpr Duration kPacingInterval = std::chrono::milliseconds(1);

class NewReno final : public CongestionController {
 public:
  void SetRttStats(const RttStats* stats) override { rtt_ = stats; }
  void SetMaxDatagramSize(ByteCount size) override {
    const bool initial = window_ == 0;
    datagram_size_ = std::max<ByteCount>(size, 1200);
    if (initial) window_ = InitialWindow();
    window_ = std::max(window_, kMinimumWindowPackets * datagram_size_);
  }

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < window(); }
  bool HasPacingBudget(TimePoint now) override { return TimeUntilSend(0) <= now; }
  TimePoint TimeUntilSend(ByteCount /*bytes_in_flight*/) override {
    // The budget allows a burst, then refills at the window's rate and a quarter.
    if (rtt_ == nullptr || !rtt_->has_sample() || budget_ >= datagram_size_) return {};
    const auto wait =
        std::chrono::duration<double>(static_cast<double>(datagram_size_ - budget_) / Rate());
    return budget_time_ +
           std::max<Duration>(kPacingInterval, std::chrono::duration_cast<Duration>(wait));
  }

  void OnPacketSent(TimePoint sent_time, ByteCount /*bytes_in_flight*/, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override {
    largest_sent_ = std::max(largest_sent_, number);
    // Acknowledgements alone are not paced.
    if (!retransmittable) return;
    Refill(sent_time);
    budget_ -= bytes;
  }
  void MaybeExitSlowStart() override {}

  void OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount /*prior_in_flight*/,
                     TimePoint /*event_time*/) override {
    // Packets sent before the current recovery began don't grow the window.
    if (number <= recovery_start_) return;
    if (window_ < threshold_) {
      window_ += bytes;
    } else {
      acked_in_avoidance_ += bytes;
      if (acked_in_avoidance_ >= window_) {
        acked_in_avoidance_ -= window_;
        window_ += datagram_size_;
      }
    }
  }
  void OnCongestionEvent(PacketNumber number, ByteCount /*lost_bytes*/,
                         ByteCount /*prior_in_flight*/) override {
    if (number <= recovery_start_) return;
    recovery_start_ = largest_sent_;
    window_ = std::max(window_ / 2, kMinimumWindowPackets * datagram_size_);
    threshold_ = window_;
    acked_in_avoidance_ = 0;
  }
  void OnCongestionEventEx(ByteCount, TimePoint, std::span<const AckedPacket>,
                           std::span<const LostPacket>) override {}
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}

  ByteCount GetCongestionWindow() const override { return window(); }
  bool InSlowStart() const override { return window_ < threshold_; }
  bool InRecovery() const override { return largest_sent_ <= recovery_start_; }

 private:
  ByteCount InitialWindow() const {
    return std::min(kInitialWindowPackets * datagram_size_,
                    std::max<ByteCount>(2 * datagram_size_, 14720));
  }
  ByteCount window() const { return window_ == 0 ? InitialWindow() : window_; }

  // Bytes a second.
  double Rate() const {
    return 1.25 * static_cast<double>(window()) /
           std::chrono::duration<double>(rtt_->smoothed()).count();
  }

  void Refill(TimePoint now) {
    if (budget_time_ == TimePoint{} || rtt_ == nullptr || !rtt_->has_sample()) {
      budget_ = kBurstPackets * datagram_size_;
    } else if (now > budget_time_) {
      const double rate = Rate();
      const auto burst = std::max<ByteCount>(
          kBurstPackets * datagram_size_,
          static_cast<ByteCount>(rate * std::chrono::duration<double>(kPacingInterval).count()));
      budget_ = std::min<ByteCount>(
          burst, budget_ + static_cast<ByteCount>(
                               rate * std::chrono::duration<double>(now - budget_time_).count()));
    }
    budget_time_ = now;
  }

  const RttStats* rtt_ = nullptr;
  ByteCount datagram_size_ = 1200;
  ByteCount window_ = 0;
  ByteCount threshold_ = INT64_MAX;
  ByteCount acked_in_avoidance_ = 0;
  PacketNumber recovery_start_ = kNoPacket;
  PacketNumber largest_sent_ = kNoPacket;
  ByteCount budget_ = 0;
  TimePoint budget_time_{};
};

}  // namespace

CongestionControllerPtr NewNewReno() { return std::make_unique<NewReno>(); }

}  // namespace kestrune::quic
