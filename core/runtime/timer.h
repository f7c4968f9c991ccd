// Runs a function in a task after a delay. For periodic work, loop on Sleep in a TaskGroup.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace kestrune {

// Any task may call it, the function included, and no call waits. Stopping or destroying the timer
// does not wait for a run that has begun, so the function holds its owner by a weak pointer.
class Timer {
 public:
  explicit Timer(std::function<void()> function);
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the timer, or moves its time.
  void Reset(Duration delay);
  // Whether a run was prevented.
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
