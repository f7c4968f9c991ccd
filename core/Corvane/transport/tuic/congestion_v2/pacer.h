// A token bucket that lets packets leave at a given rate. Its burst is the larger of ten datagrams
// and what the rate earns in the burst interval.
#pragma once

#include <functional>

#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion_v2 {

using quic::ByteCount;

class Pacer {
 public:
  struct Shape {
    int64_t burst_interval = 4'000'000;  // nanoseconds
    ByteCount max_datagram_size = 1280;
    ByteCount initial_budget = 12800;  // negative: one full burst
  };

  // `bandwidth` gives the rate in bytes per second; it is taken as at least 1.
  Pacer(Shape shape, std::function<int64_t()> bandwidth)
      : max_datagram_size_(shape.max_datagram_size),
        burst_interval_(shape.burst_interval),
        bandwidth_(std::move(bandwidth)) {
    budget_at_last_sent_ = shape.initial_budget < 0 ? MaxBurst() : shape.initial_budget;
  }

  ByteCount Budget(int64_t now) const;
  void SentPacket(int64_t sent_time, ByteCount bytes);
  // The zero time when a datagram may leave at once.
  int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

  ByteCount max_datagram_size() const { return max_datagram_size_; }
  ByteCount budget_at_last_sent() const { return budget_at_last_sent_; }

 private:
  int64_t Rate() const;
  ByteCount MaxBurst() const;

  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_;
  int64_t last_sent_time_ = 0;
  int64_t burst_interval_;
  std::function<int64_t()> bandwidth_;
};

}  // namespace kestrune::tuic::congestion_v2
