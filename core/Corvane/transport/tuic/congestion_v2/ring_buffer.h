// A circular buffer that doubles when full and never shrinks.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrune::tuic::congestion_v2 {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity = 0) : ring_(capacity) {}

  size_t size() const {
    if (full_) return ring_.size();
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  bool empty() const { return !full_ && head_ == tail_; }

  void push_back(T value) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(value);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  void pop_front() {
    Check(0);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
  }
  T& front() { return at(0); }
  T& back() { return at(size() - 1); }
  T& at(size_t i) {
    Check(i);
    return ring_[(head_ + i) % ring_.size()];
  }
  const T& at(size_t i) const { return const_cast<RingBuffer*>(this)->at(i); }
  void clear() {
    for (T& slot : ring_) slot = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  void Check(size_t i) const {
    if (i >= size()) throw std::out_of_range("ring buffer index beyond its length");
  }
  void Grow() {
    const size_t length = size();
    std::vector<T> grown(ring_.empty() ? 1 : ring_.size() * 2);
    for (size_t i = 0; i < length; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
    tail_ = length;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace kestrune::tuic::congestion_v2
