// Polling for an outcome that another task or process brings about.
#pragma once

#include <functional>

#include "base/clock.h"

namespace kestrune::test {

// Long enough for a busy machine under a sanitizer. Only a failing test waits it out.
inline constexpr Duration kPatience = 30s;

// Whether the condition came to hold in time.
[[nodiscard]] bool WaitFor(const std::function<bool()>& condition, Duration limit = kPatience);

}  // namespace kestrune::test
