// A cell for a value that many tasks read and a few replace as a whole. Readers get a copy, so a
// large value goes in as a shared_ptr to const. Flags, counters and enumerations use std::atomic.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

template <typename T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T value) : value_(std::move(value)), stored_(true) {}

  // The default value of T when nothing was ever stored.
  T Load() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }

  std::optional<T> LoadOk() const {
    const std::lock_guard lock(mutex_);
    return stored_ ? std::optional<T>(value_) : std::nullopt;
  }

  // The replaced value is destroyed outside the lock.
  void Store(T value) { Swap(std::move(value)); }

  T Swap(T value) {
    const std::lock_guard lock(mutex_);
    stored_ = true;
    return std::exchange(value_, std::move(value));
  }

  bool CompareAndSwap(const T& expected, T value) {
    const std::lock_guard lock(mutex_);
    if (!(value_ == expected)) return false;
    std::swap(value_, value);
    stored_ = true;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool stored_ = false;
};

}  // namespace kestrune
