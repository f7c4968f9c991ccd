// Handling of key material: comparing it without leaking where it differs, and leaving no copy of
// it in freed memory.
#pragma once

#include <memory>
#include <vector>

#include "base/bytes.h"

namespace kestrune::crypto {

// The time taken depends on the lengths alone.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Zeroes the bytes in a way that the compiler may not drop.
void Wipe(MutableBytes bytes);

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}

  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* memory, size_t count) {
    Wipe({reinterpret_cast<uint8_t*>(memory), count * sizeof(T)});
    std::allocator<T>().deallocate(memory, count);
  }
  friend bool operator==(WipingAllocator, WipingAllocator) { return true; }
};

// Bytes that are wiped when freed. Converts to ByteView and MutableBytes.
using Secret = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline Secret ToSecret(ByteView bytes) { return {bytes.begin(), bytes.end()}; }
// Wipes the bytes that it is given.
Secret TakeSecret(Bytes bytes);
Secret RandomSecret(size_t size);

}  // namespace kestrune::crypto
