#include "core/Corvane/component/slowdown/slowdown.h"

#include <cmath>

#include "platform/random.h"

namespace kestrune::slowdown {

Duration Backoff::ForAttempt(int n) const {
  const Duration least = min > 0s ? min : 100ms;
  const Duration most = max > 0s ? max : 10s;
  if (least >= most) return most;
  auto wait = least * std::pow(factor > 0 ? factor : 2, n);
  if (jitter) wait = least + (wait - least) * platform::RandomFraction();
  // Written so that an overflow to infinity, or its product with 0, also gives the most.
  if (!(wait < most)) return most;
  return std::max(least, std::chrono::duration_cast<Duration>(wait));
}

}  // namespace kestrune::slowdown
