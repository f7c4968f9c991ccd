// Time for deadlines and durations. It is monotonic: dates use std::chrono::system_clock.
#pragma once

#include <chrono>

namespace kestrune {

using namespace std::chrono_literals;

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr TimePoint kNoDeadline = TimePoint::max();
// A deadline that has always passed.
inline constexpr TimePoint kExpired{};

inline TimePoint Now() { return std::chrono::steady_clock::now(); }

// The deadline that lies `duration` ahead. One beyond the clock's range is no deadline.
inline TimePoint After(Duration duration) {
  const TimePoint now = Now();
  return duration >= kNoDeadline - now ? kNoDeadline : now + duration;
}

}  // namespace kestrune
