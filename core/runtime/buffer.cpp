#include "core/runtime/buffer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include "platform/this_process.h"

namespace kestrune {
namespace {

constexpr size_t kSmallest = 64;
constexpr size_t kLargestPooled = 256 * 1024;
constexpr size_t kClasses = std::bit_width(kLargestPooled / kSmallest);
constexpr size_t kSparesPerClass = 3;

constinit std::atomic<size_t> in_use = 0;

// A loop runs one task at a time, so a few spares of each size serve it, and stay warm in its
// cache. Only threads that live as long as the process keep spares, since a thread that ends would
// have to free them, and a destructor of thread storage can't be relied on for that: with MinGW
// the storage is gone before it runs.
struct SizeClass {
  std::array<uint8_t*, kSparesPerClass> storage{};
  size_t count = 0;
};
using Spares = std::array<SizeClass, kClasses>;
constinit thread_local Spares* spares = nullptr;

SizeClass* Find(size_t capacity) {
  if (spares == nullptr || capacity > kLargestPooled) return nullptr;
  return &(*spares)[std::countr_zero(capacity / kSmallest)];
}

// A packet is often made on one thread and freed on another: read from a tunnel on one and taken
// in by an IP stack on the next, so that the one's spares never fill and the other's never empty.
// So is the data of a pipeline's stages: sealed by one, written by the next. Storage that a
// thread's spares have no room for waits here for the thread that makes the next: the allocator's
// own way with blocks this big, past its per-thread cache, costs a packet's thread more than its
// work on the packet, and for the largest it gives the pages back to the system and takes them
// again, cleared, on the next. Each size keeps at most 128 blocks, and at most 512 KiB.
constexpr size_t kSmallestShared = 512;
constexpr size_t kSharedPerClass = 128;
constexpr size_t kSharedBytesPerClass = 512 * 1024;

struct SharedClass {
  std::mutex mutex;
  std::array<uint8_t*, kSharedPerClass> storage{};
  size_t count = 0;
  size_t most = 0;
};

SharedClass* FindShared(size_t capacity) {
  if (capacity < kSmallestShared || capacity > kLargestPooled) return nullptr;
  // Never destroyed, as the threads that use it may outlast the static objects.
  static auto* const shared = [] {
    auto* classes = new std::array<SharedClass, std::bit_width(kLargestPooled / kSmallestShared)>();
    for (size_t i = 0; i < classes->size(); ++i) {
      (*classes)[i].most = std::min(kSharedPerClass, kSharedBytesPerClass / (kSmallestShared << i));
    }
    return classes;
  }();
  return &(*shared)[std::countr_zero(capacity / kSmallestShared)];
}

uint8_t* Take(size_t capacity) {
  SizeClass* const spare = Find(capacity);
  if (spare == nullptr) return new uint8_t[capacity];
  if (spare->count > 0) return spare->storage[--spare->count];
  if (SharedClass* const depot = FindShared(capacity)) {
    const std::lock_guard lock(depot->mutex);
    if (depot->count > 0) return depot->storage[--depot->count];
  }
  return new uint8_t[capacity];
}

void Give(uint8_t* storage, size_t capacity) {
  SizeClass* const spare = Find(capacity);
  if (spare == nullptr) return delete[] storage;
  if (spare->count < kSparesPerClass) {
    spare->storage[spare->count++] = storage;
    return;
  }
  if (SharedClass* const depot = FindShared(capacity)) {
    const std::lock_guard lock(depot->mutex);
    if (depot->count < depot->most) {
      depot->storage[depot->count++] = storage;
      return;
    }
  }
  delete[] storage;
}

}  // namespace

namespace internal {

void KeepBufferSpares() {
  if (spares == nullptr && !platform::IsMemoryChecked()) spares = new Spares();
}

}  // namespace internal

Buffer::Buffer(size_t size) : end_(size) {
  if (size == 0) return;
  capacity_ = size > kLargestPooled ? size : std::bit_ceil(std::max(size, kSmallest));
  storage_ = Take(capacity_);
  in_use.fetch_add(1, std::memory_order_relaxed);
}

Buffer Buffer::CopyOf(ByteView bytes) {
  Buffer buffer(bytes.size());
  CopyBytes(buffer, bytes);
  return buffer;
}

void Buffer::Release() {
  Give(storage_, capacity_);
  in_use.fetch_sub(1, std::memory_order_relaxed);
}

MutableBytes Buffer::Extend(size_t count) {
  const size_t kept = size();
  if (count > capacity_ - end_) {
    // Sliding only when it frees as much as it moves keeps a queue's appends linear.
    if (count <= capacity_ - kept && kept <= begin_) {
      std::copy_n(data(), kept, storage_);
    } else {
      Buffer larger(std::max(kept + count, 2 * kept));
      CopyBytes(larger, view());
      Swap(larger);
    }
    begin_ = 0;
  }
  end_ = begin_ + kept + count;
  return span().subspan(kept);
}

size_t Buffer::MoveTo(MutableBytes to) {
  const size_t count = CopyBytes(to, view());
  Advance(count);
  if (empty()) *this = {};
  return count;
}

size_t Buffer::CountInUse() { return in_use.load(std::memory_order_relaxed); }

}  // namespace kestrune
