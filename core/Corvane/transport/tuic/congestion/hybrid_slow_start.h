// Ends slow start before the first loss when the round's first RTT samples rise clearly above the
// connection's minimum.
#pragma once

#include <cstdint>

#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion {

class HybridSlowStart {
 public:
  void OnPacketSent(quic::PacketNumber number) { last_sent_packet_number_ = number; }
  // Whether a packet acknowledged now ends the current round.
  bool IsEndOfRound(quic::PacketNumber acked) const { return end_packet_number_ < acked; }
  void StartNewRound() { started_ = false; }
  // Times in nanoseconds; `window` counts datagrams.
  bool ShouldExitSlowStart(int64_t latest_rtt, int64_t min_rtt, int64_t window);
  void Restart() { started_ = hystart_found_ = false; }

  quic::PacketNumber end_packet_number() const { return end_packet_number_; }
  bool started() const { return started_; }
  bool hystart_found() const { return hystart_found_; }

 private:
  quic::PacketNumber end_packet_number_ = 0;
  quic::PacketNumber last_sent_packet_number_ = 0;
  bool started_ = false;
  int64_t current_min_rtt_ = 0;
  uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

}  // namespace kestrune::tuic::congestion
