// A hash map that keeps its entries in an order: a new key goes to the back, and only the move
// operations change that. Every keyed operation takes constant time. It holds no lock.
#pragma once

#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kestrune {

template <typename K, typename V>
class OrderedMap {
 public:
  struct Pair {
    const K key;
    V value;
  };

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) {
    for (const Pair& pair : other) Set(pair.key, pair.value);
  }
  OrderedMap(OrderedMap&&) = default;
  OrderedMap& operator=(OrderedMap other) {
    list_.swap(other.list_);
    pairs_.swap(other.pairs_);
    return *this;
  }

  size_t Len() const { return list_.size(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

  // Null when there is none. A pointer holds until its entry is deleted.
  Pair* Oldest() { return list_.empty() ? nullptr : &list_.front(); }
  Pair* Newest() { return list_.empty() ? nullptr : &list_.back(); }
  V* Get(const K& key) {
    const auto found = pairs_.find(key);
    return found == pairs_.end() ? nullptr : &found->second->value;
  }
  V* GetAndMoveToBack(const K& key) { return Move(key, list_.end()); }
  V* GetAndMoveToFront(const K& key) { return Move(key, list_.begin()); }

  // A present key keeps its place, and its previous value is given back.
  std::optional<V> Set(const K& key, V value) {
    if (V* present = Get(key)) return std::exchange(*present, std::move(value));
    list_.push_back({key, std::move(value)});
    pairs_.emplace(key, std::prev(list_.end()));
    return std::nullopt;
  }

  // `key` may be the entry's own.
  std::optional<V> Delete(const K& key) {
    const auto found = pairs_.find(key);
    if (found == pairs_.end()) return std::nullopt;
    const Position position = found->second;
    std::optional<V> value(std::move(position->value));
    pairs_.erase(found);
    list_.erase(position);
    return value;
  }

  // These give false, and move nothing, when a key is missing.
  bool MoveToFront(const K& key) { return GetAndMoveToFront(key) != nullptr; }
  bool MoveToBack(const K& key) { return GetAndMoveToBack(key) != nullptr; }
  bool MoveBefore(const K& key, const K& mark) {
    const auto found = pairs_.find(mark);
    return found != pairs_.end() && Move(key, found->second) != nullptr;
  }
  bool MoveAfter(const K& key, const K& mark) {
    const auto found = pairs_.find(mark);
    return found != pairs_.end() && Move(key, std::next(found->second)) != nullptr;
  }

 private:
  using Position = typename std::list<Pair>::iterator;

  V* Move(const K& key, Position before) {
    const auto found = pairs_.find(key);
    if (found == pairs_.end()) return nullptr;
    list_.splice(before, list_, found->second);
    return &found->second->value;
  }

  std::list<Pair> list_;
  std::unordered_map<K, Position> pairs_;
};

}  // namespace kestrune
