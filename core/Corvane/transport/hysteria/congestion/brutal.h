// The fixed-rate controller as the Hysteria client installs it after the server's hello: 1.5 times
// the rate over the larger of the latest and smoothed RTT, paced with a 2 ms burst.
#pragma once

#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"

namespace kestrune::hysteria::congestion {

inline constexpr tuic::congestion_v2::BrutalShape kBrutalShape{
    .pacer = {.burst_interval = 2'000'000, .max_datagram_size = 1252, .initial_budget = 12520},
    .window_multiplier = 1.5,
    .rtt_is_larger_of_latest_and_smoothed = true,
    .window_at_least_a_datagram = false,
    .can_send_at_full_window = false,
};

// Null for a rate of 0: the connection then keeps its controller.
inline quic::CongestionControllerPtr NewBrutalSender(uint64_t bytes_per_second) {
  return tuic::congestion_v2::BrutalSender::New(bytes_per_second, kBrutalShape);
}

}  // namespace kestrune::hysteria::congestion
