// A key-value cache that drops the least recently used entry when it is full, and entries that have
// grown too old when it comes across them. Any task may use it. The functions given to GetOrStore
// and Compute run under its lock: they must not wait, nor use the same cache.
#pragma once

#include <mutex>
#include <optional>

#include "core/Corvane/common/expiring.h"
#include "core/Corvane/common/ordered_map.h"

namespace kestrune {

struct LruOptions {
  size_t size = 0;              // 0 sets no bound
  std::chrono::seconds age{0};  // 0 enforces no expiry, though expiries are still recorded
  bool stale = false;           // keep and give expired entries
  bool update_age_on_get = false;
};

template <typename K, typename V>
class LruCache {
 public:
  explicit LruCache(LruOptions options = {}) : options_(options) {}

  std::optional<V> Get(const K& key) {
    const std::lock_guard lock(mutex_);
    const Expiring<V>* entry = Lookup(key);
    return entry ? std::optional<V>(entry->value) : std::nullopt;
  }

  std::optional<Expiring<V>> GetWithExpire(const K& key) {
    const std::lock_guard lock(mutex_);
    const Expiring<V>* entry = Lookup(key);
    return entry ? std::optional(*entry) : std::nullopt;
  }

  // The present value and true, or the one that `make()` gave and false.
  template <typename Make>
  std::pair<V, bool> GetOrStore(const K& key, Make make) {
    const std::lock_guard lock(mutex_);
    if (const Expiring<V>* entry = Lookup(key)) return {entry->value, true};
    V value = make();
    Store(key, {value, FreshExpiry()});
    return {std::move(value), false};
  }

  // Neither counts as a use nor looks at the expiry.
  bool Exist(const K& key) {
    const std::lock_guard lock(mutex_);
    return entries_.Get(key) != nullptr;
  }

  void Set(const K& key, V value) { SetWithExpire(key, std::move(value), FreshExpiry()); }

  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expires) {
    const std::lock_guard lock(mutex_);
    Store(key, {std::move(value), ToExpiryTime(expires)});
  }

  // `compute` maps the present value, or none, to the new one, or to none to delete the entry.
  template <typename Function>
  std::optional<V> Compute(const K& key, Function compute) {
    const std::lock_guard lock(mutex_);
    const Expiring<V>* entry = Lookup(key);
    std::optional<V> value = compute(entry ? std::optional<V>(entry->value) : std::nullopt);
    if (value) {
      Store(key, {*value, FreshExpiry()});
    } else {
      entries_.Delete(key);
    }
    return value;
  }

  void Delete(const K& key) {
    const std::lock_guard lock(mutex_);
    entries_.Delete(key);
  }

  void Clear() {
    const std::lock_guard lock(mutex_);
    entries_ = {};
  }

  // Replaces the entries of another cache by copies of all of these. Its options stay.
  void CloneTo(LruCache& target) {
    const std::scoped_lock lock(mutex_, target.mutex_);
    target.entries_ = entries_;
  }

 private:
  static ExpiryTime WallClock() { return ToExpiryTime(std::chrono::system_clock::now()); }

  bool HasAge() const { return options_.age.count() > 0; }
  ExpiryTime FreshExpiry() const { return HasAge() ? WallClock() + options_.age : ExpiryTime(); }
  bool IsDue(const Expiring<V>& entry) const {
    return HasAge() && !options_.stale && WallClock() >= entry.expires;
  }

  Expiring<V>* Lookup(const K& key) {
    Expiring<V>* entry = entries_.GetAndMoveToBack(key);
    if (entry == nullptr) return nullptr;
    if (IsDue(*entry)) {
      entries_.Delete(key);
      Sweep();
      return nullptr;
    }
    if (HasAge() && options_.update_age_on_get) entry->expires = FreshExpiry();
    return entry;
  }

  void Store(const K& key, Expiring<V> entry) {
    if (Expiring<V>* present = entries_.GetAndMoveToBack(key)) {
      *present = std::move(entry);
    } else {
      entries_.Set(key, std::move(entry));
      if (options_.size > 0 && entries_.Len() > options_.size) DropOldest();
    }
    Sweep();
  }

  void Sweep() {
    while (entries_.Len() > 0 && IsDue(entries_.Oldest()->value)) DropOldest();
  }
  void DropOldest() { entries_.Delete(entries_.Oldest()->key); }

  const LruOptions options_;
  std::mutex mutex_;
  OrderedMap<K, Expiring<V>> entries_;  // least recently used first
};

}  // namespace kestrune
