// Bytes in flight. A Buffer takes its storage from a pool of power-of-two sizes and gives it back
// when it is destroyed, on whichever thread that happens. Fresh storage is not cleared.
#pragma once

#include <cassert>
#include <utility>

#include "base/bytes.h"

namespace kestrune {

class Buffer {
 public:
  // Holds no storage.
  Buffer() = default;
  explicit Buffer(size_t size);
  static Buffer CopyOf(ByteView bytes);
  ~Buffer() {
    if (storage_ != nullptr) Release();
  }
  Buffer(Buffer&& other) noexcept { Swap(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    Buffer(std::move(other)).Swap(*this);
    return *this;
  }

  uint8_t* data() { return storage_ + begin_; }
  const uint8_t* data() const { return storage_ + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  // With these a Buffer converts to a ByteView or to MutableBytes.
  uint8_t* begin() { return data(); }
  uint8_t* end() { return storage_ + end_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return storage_ + end_; }
  ByteView view() const { return {data(), size()}; }
  MutableBytes span() { return {data(), size()}; }

  // Adds `count` bytes at the end and gives them. The content may move.
  MutableBytes Extend(size_t count);
  void Append(ByteView bytes) { CopyBytes(Extend(bytes.size()), bytes); }
  // Keeps the first `size` bytes.
  void Truncate(size_t size) {
    assert(size <= this->size());
    end_ = begin_ + size;
  }
  // Drops the first `count` bytes.
  void Advance(size_t count) {
    assert(count <= size());
    begin_ += count;
  }
  // Moves as much as fits from the front into `to`. Emptied, the buffer gives up its storage.
  size_t MoveTo(MutableBytes to);

  // How many buffers hold storage just now.
  static size_t CountInUse();

 private:
  void Release();
  void Swap(Buffer& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(capacity_, other.capacity_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

  uint8_t* storage_ = nullptr;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

namespace internal {

// For a thread that runs until the process ends, as a loop does: the Buffers that it frees are
// kept for its next ones, a few of each size.
void KeepBufferSpares();

}  // namespace internal

}  // namespace kestrune
