// Runs named functions in tasks of their own, optionally only so many at a time, and keeps each
// one's outcome. The first failure cancels `context()`, which stops only those that watch it. Any
// task may call it. Functions that use their owner's variables need a Wait before those go away.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "core/Corvane/common/flight.h"
#include "core/runtime/task_group.h"

namespace kestrune {

struct BatchError {
  std::string key;
  Error error;
};

template <typename T>
class Batch {
 public:
  using Function = std::function<Result<T>()>;

  // A concurrency of 0 sets no limit.
  explicit Batch(const Context& parent = {}, size_t concurrency = 0)
      : state_(std::make_shared<State>(parent, concurrency == 0 ? SIZE_MAX : concurrency)) {}

  const Context& context() const { return state_->source.context(); }

  // A function that must wait its turn takes no task meanwhile. Returns at once, unless no task can
  // be had: then the caller does the work.
  void Go(std::string key, Function function) {
    std::unique_lock lock(state_->mutex);
    state_->waiting.emplace_back(std::move(key), std::move(function));
    if (state_->free_slots == 0) return;
    --state_->free_slots;
    lock.unlock();
    const auto work = [state = state_] { state->Work(); };
    if (!tasks_.Spawn(work, Placement::kNextLoop)) work();
  }

  // Until every function so far has ended. Cancels the context, and gives the first failure.
  std::optional<BatchError> Wait() {
    tasks_.Wait();
    state_->source.Cancel();
    const std::lock_guard lock(state_->mutex);
    return state_->first_error;
  }

  // The outcomes so far. Of functions with one name, the last to end counts.
  std::map<std::string, Result<T>> Results() const {
    const std::lock_guard lock(state_->mutex);
    return state_->results;
  }

 private:
  struct State {
    State(const Context& parent, size_t slots) : source(parent), free_slots(slots) {}

    void Work() {
      std::unique_lock lock(mutex);
      while (!waiting.empty()) {
        auto [key, function] = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        Result<T> result = CatchFault(function);
        function = nullptr;
        lock.lock();
        if (!result && !first_error) {
          first_error = BatchError{key, result.error()};
          source.Cancel();
        }
        results.insert_or_assign(std::move(key), std::move(result));
      }
      ++free_slots;
    }

    CancelSource source;
    std::mutex mutex;
    size_t free_slots;
    std::deque<std::pair<std::string, Function>> waiting;
    std::map<std::string, Result<T>> results;
    std::optional<BatchError> first_error;
  };

  const std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

}  // namespace kestrune
