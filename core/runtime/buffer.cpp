#include "core/runtime/buffer.h"

#include <atomic>
#include <bit>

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

uint8_t* Take(size_t capacity) {
  SizeClass* const spare = Find(capacity);
  if (spare == nullptr || spare->count == 0) return new uint8_t[capacity];
  return spare->storage[--spare->count];
}

void Give(uint8_t* storage, size_t capacity) {
  SizeClass* const spare = Find(capacity);
  if (spare == nullptr || spare->count == kSparesPerClass) return delete[] storage;
  spare->storage[spare->count++] = storage;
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
