// A hash map that any task may use. Keys are spread over shards with a lock each, so tasks seldom
// meet, and values are handed out as copies. The functions given to the compute operations and to
// DeleteMatching run under a shard's lock: they must not wait, nor use the same map.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune {

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  std::optional<V> Load(const K& key) const {
    Shard& shard = ShardOf(key);
    const std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(key);
    return found == shard.entries.end() ? std::nullopt : std::optional<V>(found->second);
  }

  void Store(const K& key, V value) { LoadAndStore(key, std::move(value)); }

  // Gives the value that was replaced.
  std::optional<V> LoadAndStore(const K& key, V value) {
    Shard& shard = ShardOf(key);
    const std::lock_guard lock(shard.mutex);
    const auto [entry, inserted] = shard.entries.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    return std::exchange(entry->second, std::move(value));  // try_emplace left it alone
  }

  // These give the present value and true, or else store a new one and give it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return LoadOrStoreFn(key, [&] { return std::move(value); });
  }
  template <typename Make>
  std::pair<V, bool> LoadOrStoreFn(const K& key, Make make) {
    Shard& shard = ShardOf(key);
    const std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(key);
    if (found != shard.entries.end()) return {found->second, true};
    return {shard.entries.emplace(key, make()).first->second, false};
  }

  // `compute` maps the present value, or none, to what the map holds afterwards, which is also
  // the result.
  template <typename Function>
  std::optional<V> Compute(const K& key, Function compute) {
    Shard& shard = ShardOf(key);
    std::optional<V> old;  // outlives the lock
    const std::lock_guard lock(shard.mutex);
    if (const auto found = shard.entries.find(key); found != shard.entries.end()) {
      old = found->second;
    }
    std::optional<V> value = compute(std::as_const(old));
    if (value) {
      shard.entries.insert_or_assign(key, *value);
    } else {
      shard.entries.erase(key);
    }
    return value;
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  std::optional<V> LoadAndDelete(const K& key) {
    Shard& shard = ShardOf(key);
    const std::lock_guard lock(shard.mutex);
    auto node = shard.entries.extract(key);
    return node ? std::optional<V>(std::move(node.mapped())) : std::nullopt;
  }

  // Removes the entries for which `matches(key, value)` holds, and gives their number.
  template <typename Predicate>
  size_t DeleteMatching(Predicate matches) {
    std::vector<typename Entries::node_type> removed;
    for (Shard& shard : shards_) {
      const std::lock_guard lock(shard.mutex);
      for (auto next = shard.entries.begin(); next != shard.entries.end();) {
        const auto entry = next++;
        if (matches(entry->first, entry->second)) removed.push_back(shard.entries.extract(entry));
      }
    }
    return removed.size();
  }

  void Clear() {
    for (Shard& shard : shards_) {
      Entries removed;
      const std::lock_guard lock(shard.mutex);
      removed.swap(shard.entries);
    }
  }

  // Calls `visit(key, value)` until it gives false. No lock is held meanwhile, so it may wait and
  // may change the map. An entry that stays for the whole walk is visited exactly once.
  template <typename Visit>
  void Range(Visit visit) const {
    std::vector<std::pair<K, V>> snapshot;
    for (Shard& shard : shards_) {
      snapshot.clear();
      {
        const std::lock_guard lock(shard.mutex);
        snapshot.insert(snapshot.end(), shard.entries.begin(), shard.entries.end());
      }
      for (const auto& [key, value] : snapshot) {
        if (!visit(key, value)) return;
      }
    }
  }

  size_t Size() const {
    size_t size = 0;
    for (Shard& shard : shards_) {
      const std::lock_guard lock(shard.mutex);
      size += shard.entries.size();
    }
    return size;
  }

 private:
  static constexpr int kShardBits = 4;

  // Values leave a shard before they are destroyed, so that a destructor may use the map.
  using Entries = std::unordered_map<K, V, Hash>;
  struct Shard {
    std::mutex mutex;
    Entries entries;
  };

  Shard& ShardOf(const K& key) const {
    // Integers hash to themselves; the multiplication spreads them over the top bits.
    return shards_[uint64_t{Hash()(key)} * 0x9e3779b97f4a7c15 >> (64 - kShardBits)];
  }

  mutable std::array<Shard, 1 << kShardBits> shards_;
};

}  // namespace kestrune
