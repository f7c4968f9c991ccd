// Waiting longer and longer between attempts that keep failing. Any task may call.
#pragma once

#include <atomic>

#include "core/runtime/context.h"

namespace kestrune::slowdown {

//   Backoff backoff{.min = 10ms, .max = 1s, .jitter = true};
struct Backoff {
  Duration min{};     // 0 counts as 100 ms
  Duration max{};     // 0 counts as 10 s
  double factor = 0;  // 0 counts as 2
  bool jitter = false;
  std::atomic<int> attempt = 0;

  // min × factorⁿ, or with jitter anything from min up to that; never beyond max.
  Duration ForAttempt(int n) const;
  int Attempt() const { return attempt; }
  void AddAttempt() { ++attempt; }
  void Reset() { attempt = 0; }
};

// The back-off between dials.
struct SlowDown {
  Backoff backoff{.min = 10ms, .max = 1s, .jitter = true};

  // Sleeps for the next duration, or fails with the context's error.
  Status Wait(const Context& ctx) { return Sleep(ctx, backoff.ForAttempt(backoff.attempt++)); }
};

}  // namespace kestrune::slowdown
