/*
 * Keeps one due time under a lock: Reset and Stop change it, a sleeping task follows it, then runs
 * the function unlocked.
 */
#include "core/runtime/timer.h"

#include "core/runtime/task.h"
#include "core/runtime/wait_list.h"

namespace kestrune {

// A task exists only while the timer is set or its function runs.
struct Timer::State {
  void Run() {
    std::unique_lock lock(mutex);
    while (due != kNoDeadline && Now() < due) sleeper.Wait(lock, due);
    // Cleared under the same lock that takes `due`, so a Reset from here on, even by the function
    // itself, spawns a new task.
    has_task = false;
    if (std::exchange(due, kNoDeadline) == kNoDeadline) return;
    lock.unlock();
    function();
  }

  std::function<void()> function;
  std::mutex mutex;
  WaitList sleeper;
  TimePoint due = kNoDeadline;
  bool has_task = false;
};

Timer::Timer(std::function<void()> function) : state_(std::make_shared<State>()) {
  state_->function = std::move(function);
}

void Timer::Reset(Duration delay) {
  std::lock_guard lock(state_->mutex);
  const TimePoint previous = std::exchange(state_->due, After(delay));
  if (!state_->has_task) {
    state_->has_task = Spawn([state = state_] { state->Run(); });
  } else if (state_->due < previous) {
    // Only an earlier time needs a wake: moved from 1ms to 1h, the task wakes at 1ms and sleeps
    // again.
    state_->sleeper.WakeAll();
  }
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->sleeper.WakeAll();
  return std::exchange(state_->due, kNoDeadline) != kNoDeadline;
}

}  // namespace kestrune
