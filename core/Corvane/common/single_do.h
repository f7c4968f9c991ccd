// Runs one function at most once at a time, and serves its outcome, failure or not, for a while
// afterwards. Any task may call it.
#pragma once

#include "core/Corvane/common/flight.h"

namespace kestrune {

template <typename T>
class Single {
 public:
  explicit Single(Duration window) : window_(window) {}

  // `function` gives a Result<T>, and runs in the calling task if it runs at all.
  template <typename Function>
  Result<T> Do(Function function) {
    std::unique_lock lock(mutex_);
    const bool is_new = !flight_ || Now() >= expires_;
    if (is_new) {
      flight_ = std::make_shared<Flight<T>>();
      expires_ = kNoDeadline;
    }
    const auto flight = flight_;
    lock.unlock();
    if (is_new) {
      Result<T> result = CatchFault(function);
      lock.lock();
      if (flight_ == flight) expires_ = After(window_);
      lock.unlock();
      flight->Finish(std::move(result));
    }
    return flight->Wait();
  }

  // The next Do runs the function, even if an earlier run is still in progress.
  void Reset() {
    const std::lock_guard lock(mutex_);
    expires_ = kExpired;
    flight_.reset();
  }

 private:
  const Duration window_;
  std::mutex mutex_;
  std::shared_ptr<Flight<T>> flight_;
  TimePoint expires_;
};

}  // namespace kestrune
