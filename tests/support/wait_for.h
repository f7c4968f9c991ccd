// Polling for an outcome that another task or process brings about.
#pragma once

#include <functional>

#include "base/clock.h"

namespace kestrune::test {

// Long enough for a busy machine under a sanitizer. Only a failing test waits it out.
inline constexpr Duration kPatience = 30s;

// What an uninstrumented build takes at most for some work, stretched under the thread sanitizer,
// whose instrumentation makes plain computation some forty times as slow. A test that bounds how
// long work takes, to show that it no longer grows out of hand, asks this of its budget.
constexpr Duration ComputeBudget(Duration uninstrumented) {
#ifdef __SANITIZE_THREAD__
  return uninstrumented * 10;
#else
  return uninstrumented;
#endif
}

// Whether the condition came to hold in time.
[[nodiscard]] bool WaitFor(const std::function<bool()>& condition, Duration limit = kPatience);

}  // namespace kestrune::test
