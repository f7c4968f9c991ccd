// Time for deadlines and durations. It is monotonic: dates use std::chrono::system_clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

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

// The longest time that a setting can ask for: beyond any real one, and far enough inside the
// clock's range that deadlines reckoned from it still fit.
inline constexpr Duration kLongestSetting = std::chrono::hours(24 * 365 * 10);

// A count of some unit, as a setting gives it, held within kLongestSetting either way.
template <typename Unit>
constexpr Duration FromCount(int64_t count) {
  constexpr int64_t limit = std::chrono::duration_cast<Unit>(kLongestSetting).count();
  return std::chrono::duration_cast<Duration>(Unit(std::clamp<int64_t>(count, -limit, limit)));
}
constexpr Duration FromSeconds(int64_t count) { return FromCount<std::chrono::seconds>(count); }
constexpr Duration FromMilliseconds(int64_t count) {
  return FromCount<std::chrono::milliseconds>(count);
}

}  // namespace kestrune
