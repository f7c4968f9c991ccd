// The CUBIC window function with its Reno-friendly region, in the byte-counting form, for one
// connection. Its constants assume 1280-byte datagrams whatever the connection's size.
#pragma once

#include <cstdint>

#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion {

using quic::ByteCount;

class Cubic {
 public:
  void Reset();
  // The window after a reduction for loss.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  // The window after `acked` bytes were acknowledged at `event_time` (nanoseconds).
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount current, int64_t min_rtt,
                                     int64_t event_time);
  // Ends the growth epoch, as when the window was not being used.
  void OnApplicationLimited() { epoch_ = 0; }

  ByteCount last_max_congestion_window() const { return last_max_congestion_window_; }
  int64_t epoch() const { return epoch_; }

 private:
  int64_t epoch_ = 0;
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;
  ByteCount last_target_congestion_window_ = 0;
};

}  // namespace kestrune::tuic::congestion
