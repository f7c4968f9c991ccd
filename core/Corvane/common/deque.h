// A double-ended queue in a ring that doubles when it is full and halves when it is a quarter full.
// Unlike std::deque it allocates nothing while it is unused, which counts where every proxy has
// several. It holds no lock. Misuse is a programming fault and throws.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrune {

template <typename T>
class Deque {
 public:
  Deque() = default;
  Deque(const Deque&) = default;
  Deque(Deque&& other) noexcept { *this = std::move(other); }
  Deque& operator=(const Deque&) = default;
  Deque& operator=(Deque&& other) noexcept {
    ring_ = std::exchange(other.ring_, {});
    head_ = std::exchange(other.head_, 0);
    count_ = std::exchange(other.count_, 0);
    base_cap_ = other.base_cap_;
    return *this;
  }

  size_t Len() const { return count_; }
  size_t Cap() const { return ring_.size(); }

  // Positions count from the front.
  T& At(size_t position) { return ring_[Checked(position)]; }
  const T& At(size_t position) const { return ring_[Checked(position)]; }
  const T& Front() const {
    Require("deque: Front() called when empty");
    return At(0);
  }
  const T& Back() const {
    Require("deque: Back() called when empty");
    return At(count_ - 1);
  }

  void PushBack(T item) {
    Grow(1);
    ring_[Slot(count_++)] = std::move(item);
  }
  void PushFront(T item) {
    Grow(1);
    head_ = Slot(Cap() - 1);
    ring_[head_] = std::move(item);
    ++count_;
  }

  T PopFront() {
    Require("deque: PopFront() called on empty queue");
    return Vacate(std::exchange(head_, Slot(1)));
  }
  T PopBack() {
    Require("deque: PopBack() called on empty queue");
    return Vacate(Slot(count_ - 1));
  }

  // Insert and Remove shift the items on the nearer side. A position past the end appends.
  void Insert(size_t position, T item) {
    position = std::min(position, count_);
    if (position * 2 < count_) {
      PushFront(std::move(item));
      Carry(0, position);
    } else {
      PushBack(std::move(item));
      Carry(count_ - 1, position);
    }
  }
  T Remove(size_t position) {
    Checked(position);
    const bool near_front = position * 2 < count_;
    Carry(position, near_front ? 0 : count_ - 1);
    return near_front ? PopFront() : PopBack();
  }

  // A positive count moves items from the front to the back.
  void Rotate(ptrdiff_t steps) {
    if (count_ == 0) return;
    steps %= static_cast<ptrdiff_t>(count_);
    for (; steps > 0; --steps) PushBack(PopFront());
    for (; steps < 0; ++steps) PushFront(PopBack());
  }

  // The position of the first item that passes the test, or -1.
  template <typename Test>
  ptrdiff_t Index(Test passes) const {
    for (size_t i = 0; i < count_; ++i) {
      if (passes(At(i))) return i;
    }
    return -1;
  }

  std::vector<T> ToVector() const {
    std::vector<T> items;
    items.reserve(count_);
    for (size_t i = 0; i < count_; ++i) items.push_back(At(i));
    return items;
  }

  // Keeps the capacity.
  void Clear() {
    while (count_ > 0) ring_[Slot(--count_)] = T();
  }

  // Makes room for `more` items.
  void Grow(size_t more) {
    if (count_ + more > Cap()) Resize(std::max(std::bit_ceil(count_ + more), base_cap_));
  }

  // The capacity to start with and never to shrink below.
  void SetBaseCap(size_t capacity) { base_cap_ = std::max(std::bit_ceil(capacity), kMinCap); }

 private:
  static constexpr size_t kMinCap = 8;

  size_t Slot(size_t position) const { return (head_ + position) & (Cap() - 1); }

  size_t Checked(size_t position) const {
    if (position < count_) return Slot(position);
    throw std::out_of_range(
        fmt::format("deque: index out of range {} with length {}", position, count_));
  }
  void Require(const char* when_empty) const {
    if (count_ == 0) throw std::out_of_range(when_empty);
  }

  void Carry(size_t from, size_t to) {
    for (; from < to; ++from) std::swap(At(from), At(from + 1));
    for (; from > to; --from) std::swap(At(from), At(from - 1));
  }

  T Vacate(size_t slot) {
    T item = std::exchange(ring_[slot], T());
    --count_;
    if (Cap() > base_cap_ && count_ * 4 == Cap()) Resize(count_ * 2);
    return item;
  }

  void Resize(size_t capacity) {
    std::vector<T> ring(capacity);
    for (size_t i = 0; i < count_; ++i) ring[i] = std::move(At(i));
    ring_ = std::move(ring);
    head_ = 0;
  }

  std::vector<T> ring_;  // empty, or a power of two long
  size_t head_ = 0;
  size_t count_ = 0;
  size_t base_cap_ = kMinCap;
};

}  // namespace kestrune
