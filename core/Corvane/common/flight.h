// One run of a function whose outcome any number of tasks wait for.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "base/result.h"
#include "core/runtime/sync.h"

namespace kestrune {

inline constexpr ErrorCode kErrTaskNotStarted{"task not started"};

// Calls a function that gives a Result. An exception becomes a failure, so that those who wait for
// the outcome get one.
template <typename Function>
auto CatchFault(Function& function) -> decltype(function()) {
  try {
    return function();
  } catch (const std::exception& fault) {
    return Fail("{}", fault.what());
  }
}

template <typename T>
class Flight {
 public:
  // Once, by the task that ran the function.
  void Finish(Result<T> result) {
    result_.emplace(std::move(result));
    done_.Set();
  }

  // A caller whose context ends leaves with that error; the run goes on.
  Result<T> Wait(const Context& ctx = {}) {
    TRY(done_.Wait(ctx));
    return *result_;
  }

 private:
  std::optional<Result<T>> result_;
  Event done_;
};

}  // namespace kestrune
