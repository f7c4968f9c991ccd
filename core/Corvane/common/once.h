// Work that runs once, and that may wait while it runs. For work that never waits, a function-local
// static does the same.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include "base/scope_exit.h"
#include "core/runtime/sync.h"

namespace kestrune {

// Callers that arrive during the run wait for its end. A run that throws still counts.
class Once {
 public:
  template <typename Function>
  void Do(Function function) {
    if (Done()) return;
    const std::lock_guard lock(mutex_);
    if (Done()) return;
    const ScopeExit finish([this] { done_ = true; });
    function();
  }

  bool Done() const { return done_; }

  // Lets the next Do run again. Waits for a run in progress.
  void Reset() {
    const std::lock_guard lock(mutex_);
    done_ = false;
  }

 private:
  Mutex mutex_;
  std::atomic<bool> done_ = false;
};

// A function that calls `function` the first time, and from then on repeats its result or its
// exception. Copies share the outcome.
template <typename Function>
auto OnceValue(Function function) {
  struct State {
    std::optional<Function> function;
    Once once;
    std::optional<decltype((*function)())> value;
    std::exception_ptr fault;
  };
  auto state = std::make_shared<State>();
  state->function.emplace(std::move(function));
  return [state] {
    state->once.Do([&] {
      try {
        state->value.emplace((*state->function)());
      } catch (...) {
        state->fault = std::current_exception();
      }
      state->function.reset();
    });
    if (state->fault) std::rethrow_exception(state->fault);
    return *state->value;
  };
}

template <typename Function>
auto OnceFunc(Function function) {
  auto once = OnceValue([function = std::move(function)]() mutable { return function(), true; });
  return [once] { once(); };
}

}  // namespace kestrune
