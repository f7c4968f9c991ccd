// What the caches share: expiry times, which are wall-clock times in whole seconds.
#pragma once

#include <chrono>

namespace kestrune {

using ExpiryTime = std::chrono::sys_seconds;

inline ExpiryTime ToExpiryTime(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time);
}

template <typename V>
struct Expiring {
  V value;
  ExpiryTime expires;  // the epoch when none was given
};

}  // namespace kestrune
