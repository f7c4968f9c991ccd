#include "core/wire/quic/rtt_stats.h"

namespace kestrune::quic {

Duration AckDelay(uint64_t encoded, uint64_t exponent) {
  // Held at the longest time that a setting can name: beyond it the shift, and the clock's own
  // arithmetic after it, would overflow.
  constexpr auto kLongest = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kLongestSetting).count());
  const uint64_t units = std::min(encoded, kLongest >> exponent);
  return std::chrono::microseconds(static_cast<int64_t>(units << exponent));
}

void RttStats::Update(Duration latest, Duration ack_delay) {
  if (latest <= Duration::zero()) return;
  latest_ = latest;
  if (min_ == Duration::zero() || latest < min_) min_ = latest;
  if (smoothed_ == Duration::zero()) {
    smoothed_ = latest;
    mean_deviation_ = latest / 2;
    return;
  }
  // The delay is subtracted only where it leaves the sample at or above the minimum.
  Duration adjusted = latest;
  if (ack_delay > Duration::zero() && latest >= min_ + ack_delay) adjusted = latest - ack_delay;
  const Duration deviation = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  mean_deviation_ = (3 * mean_deviation_ + deviation) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

}  // namespace kestrune::quic
