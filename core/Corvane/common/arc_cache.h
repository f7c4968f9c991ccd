// An adaptive replacement cache: it shares a fixed capacity between entries asked for once and
// entries asked for again, and learns the split from the keys it evicted too early. Expiries are
// recorded and given back, never enforced. Any task may use it.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/Corvane/common/expiring.h"
#include "core/Corvane/common/ordered_map.h"

namespace kestrune {

template <typename K, typename V>
class ARC {
 public:
  explicit ARC(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  std::optional<V> Get(const K& key) {
    auto entry = GetWithExpire(key);
    return entry ? std::optional<V>(std::move(entry->value)) : std::nullopt;
  }

  std::optional<Expiring<V>> GetWithExpire(const K& key) {
    const std::lock_guard lock(mutex_);
    const Slot* slot = Request(key);
    return slot ? *slot : std::nullopt;
  }

  void Set(const K& key, V value) { SetWithExpire(key, std::move(value), {}); }

  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expires) {
    const std::lock_guard lock(mutex_);
    Slot* slot = Request(key);
    if (slot == nullptr) slot = Admit(key);
    if (!*slot) ++live_;
    *slot = Expiring<V>{std::move(value), ToExpiryTime(expires)};
  }

  void Clear() {
    const std::lock_guard lock(mutex_);
    for (List* list : {&t1_, &t2_, &b1_, &b2_}) *list = {};
    target_ = live_ = 0;
  }

  // The number of entries that hold a value.
  size_t Len() {
    const std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  using Slot = std::optional<Expiring<V>>;  // empty for a ghost: a key whose value was evicted
  using List = OrderedMap<K, Slot>;         // least recently used first

  static Slot* Append(List& list, const K& key, Slot slot = {}) {
    list.Set(key, std::move(slot));
    return &list.Newest()->value;
  }

  // Moves a known key to the back of `t2_`.
  Slot* Request(const K& key) {
    if (Slot* slot = t2_.GetAndMoveToBack(key)) return slot;
    if (auto slot = t1_.Delete(key)) return Append(t2_, key, std::move(*slot));
    if (b1_.Get(key)) {
      target_ = std::min(target_ + std::max<size_t>(b2_.Len() / b1_.Len(), 1), capacity_);
      b1_.Delete(key);
      Replace(/*for_frequent_ghost=*/false);
    } else if (b2_.Get(key)) {
      target_ -= std::min(std::max<size_t>(b1_.Len() / b2_.Len(), 1), target_);
      b2_.Delete(key);
      Replace(/*for_frequent_ghost=*/true);
    } else {
      return nullptr;
    }
    return Append(t2_, key);
  }

  Slot* Admit(const K& key) {
    const size_t recent = t1_.Len() + b1_.Len();
    const size_t total = recent + t2_.Len() + b2_.Len();
    if (t1_.Len() == capacity_) {
      DropOldest(t1_);
    } else if (total >= capacity_) {
      if (recent == capacity_) {
        DropOldest(b1_);
      } else if (total == 2 * capacity_) {
        DropOldest(b2_);
      }
      Replace(/*for_frequent_ghost=*/false);
    }
    return Append(t1_, key);
  }

  // Turns one entry into a ghost.
  void Replace(bool for_frequent_ghost) {
    const bool over_target = t1_.Len() > target_ || (for_frequent_ghost && t1_.Len() == target_);
    const bool from_recent = t2_.Len() == 0 || (t1_.Len() > 0 && over_target);
    List& victims = from_recent ? t1_ : t2_;
    Append(from_recent ? b1_ : b2_, victims.Oldest()->key);
    DropOldest(victims);
  }

  void DropOldest(List& list) {
    if (list.Oldest()->value) --live_;
    list.Delete(list.Oldest()->key);
  }

  const size_t capacity_;
  std::mutex mutex_;
  size_t target_ = 0;  // the size that `t1_` aims for
  size_t live_ = 0;
  List t1_, t2_;  // asked for once; asked for again
  List b1_, b2_;  // the ghosts of each
};

}  // namespace kestrune
