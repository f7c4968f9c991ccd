// Keeps a few idle things, such as connections, for reuse. Any task may call it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/runtime/context.h"

namespace kestrune::pool {

template <typename T>
class Pool {
 public:
  struct Options {
    size_t size = 10;
    Duration age{};  // how long an item may lie idle; 0 sets no limit
    // Gets every item that the pool discards, also from the destructor, so it must not wait.
    std::function<void(T)> evict;
  };

  Pool(std::function<Result<T>(const Context&)> factory, Options options)
      : factory_(std::move(factory)), options_(std::move(options)) {}
  ~Pool() { Clear(); }

  // The longest-idle item that is not too old, or else a new one.
  Result<T> GetContext(const Context& ctx) {
    while (auto idle = Pop()) {
      if (options_.age == 0s || Now() - idle->since <= options_.age) return std::move(idle->item);
      Evict(std::move(idle->item));
    }
    return factory_(ctx);
  }

  void Put(T item) {
    if (std::lock_guard lock(mutex_); idle_.size() < options_.size) {
      return idle_.push_back({std::move(item), Now()});
    }
    Evict(std::move(item));
  }

  void Clear() {
    while (auto idle = Pop()) Evict(std::move(idle->item));
  }

 private:
  struct Idle {
    T item;
    TimePoint since;
  };

  std::optional<Idle> Pop() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    Idle idle = std::move(idle_.front());
    idle_.pop_front();
    return idle;
  }

  void Evict(T item) {
    if (options_.evict) options_.evict(std::move(item));
  }

  const std::function<Result<T>(const Context&)> factory_;
  const Options options_;
  std::mutex mutex_;
  std::deque<Idle> idle_;
};

}  // namespace kestrune::pool
