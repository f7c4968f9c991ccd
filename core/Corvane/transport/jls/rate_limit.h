// A connection slowed to a bit rate in each direction, so that a relayed stranger sees the pace of
// the site it believes it reached. Any number of tasks may wait on one direction's limiter.
#pragma once

#include <mutex>

#include "core/runtime/stream_layer.h"

namespace kestrune::jls {

// Hands out transfer times at a fixed rate: each reservation starts when the one before it is done,
// and one after a pause starts at once.
class BitRateLimiter {
 public:
  explicit BitRateLimiter(uint64_t bits_per_second) : rate_(bits_per_second) {}

  // Waits until `bytes` may go, or the context ends.
  Status Wait(const Context& ctx, size_t bytes);
  // Reserves the time for `bytes` only if it would start within `slack`, and never waits.
  bool Admit(size_t bytes, Duration slack);

 private:
  Duration Cost(size_t bytes) const;

  std::mutex mutex_;
  const uint64_t rate_;
  TimePoint next_{};
};

// The bytes of 10 ms at that rate, from 1 to 64 KiB.
size_t BurstFor(uint64_t bits_per_second);

// The stream itself for a rate of 0. Closing it also ends its waits.
StreamPtr NewRateLimitedConn(StreamPtr conn, uint64_t bits_per_second);
// Datagrams beyond the rate, either way, are dropped as a slower link would drop them; its calls
// wait no longer than the inner stream's. The stream itself for a rate of 0.
PacketStreamPtr NewRateLimitedPackets(PacketStreamPtr packets, uint64_t bits_per_second);

}  // namespace kestrune::jls
