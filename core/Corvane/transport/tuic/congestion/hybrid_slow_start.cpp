#include "core/Corvane/transport/tuic/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace kestrune::tuic::congestion {

namespace {
constexpr uint32_t kSamplesPerRound = 8;
constexpr int64_t kMinDelayThresholdMicros = 4000;
constexpr int64_t kMaxDelayThresholdMicros = 16000;
constexpr int64_t kLowWindow = 16;
}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(int64_t latest_rtt, int64_t min_rtt, int64_t window) {
  if (!started_) {
    end_packet_number_ = last_sent_packet_number_;
    current_min_rtt_ = 0;
    rtt_sample_count_ = 0;
    started_ = true;
  }
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kSamplesPerRound &&
      (current_min_rtt_ == 0 || latest_rtt < current_min_rtt_)) {
    current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kSamplesPerRound) {
    const int64_t threshold_micros =
        std::clamp((min_rtt / 1000) >> 3, kMinDelayThresholdMicros, kMaxDelayThresholdMicros);
    if (current_min_rtt_ > min_rtt + threshold_micros * 1000) hystart_found_ = true;
  }
  return window >= kLowWindow && hystart_found_;
}

}  // namespace kestrune::tuic::congestion
