// A bounded queue between tasks, with any number of senders and receivers. After Close, sending
// fails with kErrChannelClosed; receiving first drains what is queued and then fails likewise.
#pragma once

#include <deque>
#include <optional>
#include <span>

#include "core/runtime/sync.h"

namespace kestrune {

inline constexpr ErrorCode kErrChannelClosed{"channel is closed"};

template <typename T>
class Channel final : public Waitable {
 public:
  // There is always room for one item.
  explicit Channel(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  Status Send(const Context& ctx, T item) {
    std::unique_lock lock(mutex_);
    TRY(room_.Wait(lock, ctx, [&] { return closed_ || items_.size() < capacity_; }));
    if (closed_) return Fail(kErrChannelClosed);
    Push(std::move(item));
    return {};
  }

  // False when the channel is full or closed; the item is then left as it was.
  template <typename Item>
  bool TrySend(Item&& item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    Push(std::forward<Item>(item));
    return true;
  }

  // Moves in as many of `items`, from the front, as there is room for, waking the receivers once,
  // and gives their count. The rest are left as they were.
  size_t TrySendMany(std::span<T> items) {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    const size_t count = std::min(items.size(), capacity_ - std::min(capacity_, items_.size()));
    for (T& item : items.first(count)) items_.push_back(std::move(item));
    if (count > 0) waiters_.WakeAll();
    return count;
  }

  Result<T> Receive(const Context& ctx = {}) {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) return Pop();
        if (closed_) return Fail(kErrChannelClosed);
      }
      TRY(WaitAny(ctx, {this}));
    }
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return Pop();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.WakeAll();
    room_.NotifyAll();
  }

  bool IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  bool IsReadyLocked() const override { return closed_ || !items_.empty(); }

  void Push(T item) {
    items_.push_back(std::move(item));
    waiters_.WakeAll();
  }

  T Pop() {
    if (items_.size() == capacity_) room_.NotifyAll();
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  std::deque<T> items_;
  Condition room_;
  bool closed_ = false;
};

}  // namespace kestrune
