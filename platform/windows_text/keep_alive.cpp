#include "platform/windows_text/keep_alive.h"

#include <algorithm>

namespace kestrune::platform {

// Held in range before it is multiplied, which could otherwise overflow too.
uint32_t KeepAliveMilliseconds(std::chrono::seconds time) {
  constexpr int64_t kLongest = UINT32_MAX;
  const int64_t milliseconds = std::clamp<int64_t>(time.count(), 1, kLongest / 1000 + 1) * 1000;
  return static_cast<uint32_t>(std::min(milliseconds, kLongest));
}

}  // namespace kestrune::platform
