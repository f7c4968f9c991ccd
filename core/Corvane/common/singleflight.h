// Suppresses duplicate work: while the function for a key runs, later callers of that key get its
// outcome instead of a run of their own. Each gets a copy, so a large result is a shared_ptr. Any
// task may call it, and no lock is held while a function runs.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "core/Corvane/common/flight.h"
#include "core/runtime/task.h"

namespace kestrune {

// Whether a successful outcome is kept, and served until Forget or Reset. A failure never is.
enum class StoreResult { kNo, kYes };

template <typename T>
class Group {
 public:
  using Function = std::function<Result<T>()>;

  explicit Group(StoreResult store = StoreResult::kNo) { state_->store = store; }

  // Runs the function in the calling task.
  Result<T> Do(const std::string& key, const Function& function) {
    const auto [flight, is_new] = Join(key);
    if (is_new) state_->Finish(key, flight, CatchFault(function));
    return flight->Wait();
  }

  // Runs the function in a task of its own, so that callers can stop waiting for it. It may outlive
  // the group, and must own what it touches.
  std::shared_ptr<Flight<T>> DoChan(const std::string& key, Function function) {
    const auto joined = Join(key);
    const FlightPtr& flight = joined.first;
    if (joined.second && !Spawn([state = state_, key, flight, function = std::move(function)] {
          state->Finish(key, flight, CatchFault(function));
        })) {
      state_->Finish(key, flight, Fail(kErrTaskNotStarted));
    }
    return flight;
  }

  // The next caller starts a new run. One in progress still serves those who wait for it.
  void Forget(const std::string& key) {
    const std::lock_guard lock(state_->mutex);
    state_->flights.erase(key);
  }
  void Reset() {
    const std::lock_guard lock(state_->mutex);
    state_->flights.clear();
  }

 private:
  using FlightPtr = std::shared_ptr<Flight<T>>;

  struct State {
    void Finish(const std::string& key, const FlightPtr& flight, Result<T> result) {
      if (store == StoreResult::kNo || !result) {
        const std::lock_guard lock(mutex);
        const auto found = flights.find(key);
        if (found != flights.end() && found->second == flight) flights.erase(found);
      }
      flight->Finish(std::move(result));
    }

    StoreResult store;
    std::mutex mutex;
    std::unordered_map<std::string, FlightPtr> flights;
  };

  std::pair<FlightPtr, bool> Join(const std::string& key) {
    const std::lock_guard lock(state_->mutex);
    FlightPtr& flight = state_->flights[key];
    if (flight) return {flight, false};
    return {flight = std::make_shared<Flight<T>>(), true};
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrune
