// A first-in, first-out list that any task may use. It never waits and has no bound of its own.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "core/Corvane/common/deque.h"

namespace kestrune {

template <typename T>
class Queue {
 public:
  void Put(T item) {
    const std::lock_guard lock(mutex_);
    items_.PushBack(std::move(item));
  }

  // Removes the oldest item.
  std::optional<T> Pop() {
    const std::lock_guard lock(mutex_);
    return items_.Len() == 0 ? std::nullopt : std::optional<T>(items_.PopFront());
  }

  std::optional<T> Last() const {
    const std::lock_guard lock(mutex_);
    return items_.Len() == 0 ? std::nullopt : std::optional<T>(items_.Back());
  }

  // Oldest first.
  std::vector<T> Copy() const {
    const std::lock_guard lock(mutex_);
    return items_.ToVector();
  }

  size_t Len() const {
    const std::lock_guard lock(mutex_);
    return items_.Len();
  }

 private:
  mutable std::mutex mutex_;
  Deque<T> items_;
};

}  // namespace kestrune
