// The pacer of this package's senders: 1.25 times the sender's estimate, with a burst of 2 ms or
// ten datagrams.
#pragma once

#include <functional>

#include "core/Corvane/transport/tuic/congestion_v2/pacer.h"

namespace kestrune::tuic::congestion {

using congestion_v2::Pacer;
using quic::Bandwidth;
using quic::ByteCount;

inline constexpr Pacer::Shape kPacerShape{2'000'000, 1252, -1};

// Bytes per second from the estimate in bits per second, raised by a quarter.
inline int64_t AdjustedBandwidth(Bandwidth bits_per_second) {
  const uint64_t bytes = bits_per_second / 8 * 5 / 4;
  return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
}

inline Pacer NewPacer(std::function<Bandwidth()> estimate) {
  return Pacer(kPacerShape,
               [estimate = std::move(estimate)] { return AdjustedBandwidth(estimate()); });
}

}  // namespace kestrune::tuic::congestion
