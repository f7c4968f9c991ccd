// A bounded queue of received packets in front of one reader. Whoever receives offers packets and
// never waits: a full queue drops them, as the network might have. The reader waits under a
// deadline that may move while it waits. Any task may call any method.
#pragma once

#include <deque>
#include <mutex>

#include "core/runtime/pipe_deadline.h"

namespace kestrune::tuic {

template <typename T>
class Inbox {
 public:
  explicit Inbox(size_t capacity) : capacity_(capacity) {}

  // False when the packet was dropped: the queue was full or closed.
  bool Offer(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    changed_.NotifyAll();
    return true;
  }

  // kErrClosed once closed; what was queued before is dropped.
  Result<T> Take() {
    std::unique_lock lock(mutex_);
    TRY(deadline_.Wait(lock, changed_, [&] { return closed_ || !items_.empty(); }));
    if (closed_) return Fail(kErrClosed);
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void SetReadDeadline(TimePoint deadline) {
    std::lock_guard lock(mutex_);
    deadline_.Set(deadline, changed_);
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    changed_.NotifyAll();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  Condition changed_;
  PipeDeadline deadline_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kestrune::tuic
