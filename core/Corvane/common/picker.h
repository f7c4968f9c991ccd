// Runs several attempts at one job at once and keeps the first success, which cancels `context()`
// for the others. One task starts the attempts and must then call Wait, so they may use its
// variables.
#pragma once

#include <functional>

#include "core/Corvane/common/flight.h"
#include "core/runtime/task_group.h"

namespace kestrune {

template <typename T>
class Picker {
 public:
  Picker(const Context& parent, Duration timeout) : source_(parent.WithTimeout(timeout)) {}

  const Context& context() const { return source_.context(); }

  void Go(std::function<Result<T>()> attempt) {
    if (!tasks_.Spawn([this, attempt = std::move(attempt)] { Record(CatchFault(attempt)); })) {
      Record(Fail(kErrTaskNotStarted));
    }
  }

  // Until every attempt has returned. Nothing when none succeeded.
  std::optional<T> Wait() {
    tasks_.Wait();
    Close();
    return result_;
  }

  // After Wait: the first failure, whether or not another attempt succeeded.
  const std::optional<Error>& error() const { return error_; }

  void Close() { source_.Cancel(); }

 private:
  void Record(Result<T> outcome) {
    const std::lock_guard lock(mutex_);
    if (!outcome) {
      if (!error_) error_ = outcome.error();
    } else if (!result_) {
      result_ = std::move(*outcome);
      Close();
    }
  }

  CancelSource source_;
  std::mutex mutex_;
  std::optional<T> result_;
  std::optional<Error> error_;
  TaskGroup tasks_;
};

}  // namespace kestrune
