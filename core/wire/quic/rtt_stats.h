// The round-trip times of one connection, as loss recovery measures them and congestion controllers
// read them. Zero means no sample yet.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace kestrune::quic {

// The delay that an ACK frame reports, counted in the peer's units of 2^exponent microseconds.
Duration AckDelay(uint64_t encoded, uint64_t exponent);

class RttStats {
 public:
  // The latest sample, as measured (not reduced by the peer's acknowledgement delay).
  Duration latest() const { return latest_; }
  // The exponentially weighted mean, reduced by the acknowledgement delay where that is plausible.
  Duration smoothed() const { return smoothed_; }
  Duration mean_deviation() const { return mean_deviation_; }
  // The smallest sample seen, never reduced by the acknowledgement delay.
  Duration min() const { return min_; }
  bool has_sample() const { return smoothed_ != Duration::zero(); }

  // One sample from an acknowledgement whose largest packet is newly acknowledged and
  // ack-eliciting. `ack_delay` is what the peer reports, already capped by the caller at the peer's
  // maximum once the handshake is confirmed. A sample of zero or less is ignored.
  void Update(Duration latest, Duration ack_delay);

 private:
  Duration latest_{};
  Duration smoothed_{};
  Duration mean_deviation_{};
  Duration min_{};
};

}  // namespace kestrune::quic
