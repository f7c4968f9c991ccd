/*
 * Polls a condition with pauses of 1, 2, 4, 8, 16 and then 20 ms, testing it before the deadline,
 * so that one that already holds passes even with a limit of zero.
 */
#include "tests/support/wait_for.h"

#include "core/runtime/task.h"

namespace kestrune::test {

bool WaitFor(const std::function<bool()>& condition, Duration limit) {
  const TimePoint deadline = After(limit);
  for (Duration pause = 1ms; !condition(); pause = std::min<Duration>(2 * pause, 20ms)) {
    if (Now() > deadline) return false;
    Sleep(pause);
  }
  return true;
}

}  // namespace kestrune::test
