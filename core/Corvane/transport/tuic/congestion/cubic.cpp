#include "core/Corvane/transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace kestrune::tuic::congestion {

namespace {

constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr ByteCount kDatagramSize = 1280;
constexpr uint64_t kCubeFactor =
    (uint64_t{1} << kCubeScale) / kCubeCongestionWindowScale / static_cast<uint64_t>(kDatagramSize);
constexpr int kConnections = 1;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;

float Beta() { return (kConnections - 1 + kBeta) / kConnections; }
float BetaLastMax() { return (kConnections - 1 + kBetaLastMax) / kConnections; }
float Alpha() {
  const float b = Beta();
  return 3 * kConnections * kConnections * (1 - b) / (1 + b);
}

}  // namespace

void Cubic::Reset() { *this = Cubic(); }

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  if (current + kDatagramSize < last_max_congestion_window_) {
    // A second loss before the last maximum was regained: the plateau moves down.
    last_max_congestion_window_ =
        static_cast<ByteCount>(BetaLastMax() * static_cast<float>(current));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = 0;
  return static_cast<ByteCount>(static_cast<float>(current) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount current, int64_t min_rtt,
                                          int64_t event_time) {
  acked_bytes_count_ += acked;
  if (epoch_ == 0) {
    epoch_ = event_time;
    acked_bytes_count_ = acked;
    estimated_tcp_congestion_window_ = current;
    if (last_max_congestion_window_ <= current) {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    } else {
      time_to_origin_point_ = static_cast<uint32_t>(std::cbrt(static_cast<double>(
          kCubeFactor * static_cast<uint64_t>(last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    }
  }
  const int64_t elapsed = ((event_time + min_rtt - epoch_) / 1000 * 1024) / 1000000;
  int64_t offset = static_cast<int64_t>(time_to_origin_point_) - elapsed;
  if (offset < 0) offset = -offset;
  const ByteCount delta = static_cast<ByteCount>((static_cast<__int128>(offset) * offset * offset *
                                                  (kCubeCongestionWindowScale * kDatagramSize)) >>
                                                 kCubeScale);
  const bool past_origin = elapsed > static_cast<int64_t>(time_to_origin_point_);
  ByteCount target = past_origin ? origin_point_congestion_window_ + delta
                                 : origin_point_congestion_window_ - delta;
  const ByteCount acked_so_far = acked_bytes_count_;
  estimated_tcp_congestion_window_ += static_cast<ByteCount>(
      static_cast<float>(acked_bytes_count_) * Alpha() * static_cast<float>(kDatagramSize) /
      static_cast<float>(estimated_tcp_congestion_window_));
  acked_bytes_count_ = 0;
  target = std::min(target, current + acked_so_far / 2);
  last_target_congestion_window_ = target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace kestrune::tuic::congestion
