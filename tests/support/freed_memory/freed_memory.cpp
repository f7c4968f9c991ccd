#include "tests/support/freed_memory/freed_memory.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

namespace kestrune::test {
namespace {

std::atomic<FreedMemoryWatch*> watching{nullptr};
std::atomic<int> inspecting{0};

void* Allocate(size_t size) {
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void Release(void* memory, size_t size) {
  if (memory == nullptr) return;
  // Counted before the watch is looked at, so that its end waits for a look under way.
  inspecting.fetch_add(1);
  if (FreedMemoryWatch* watch = watching.load()) {
    watch->Inspect({static_cast<const uint8_t*>(memory), size});
  }
  inspecting.fetch_sub(1);
  std::free(memory);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<Bytes> secrets) : secrets_(std::move(secrets)) {
  watching.store(this);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  watching.store(nullptr);
  while (inspecting.load() > 0) std::this_thread::yield();
}

void FreedMemoryWatch::Inspect(ByteView block) {
  for (const Bytes& secret : secrets_) {
    if (!secret.empty() && !std::ranges::search(block, secret).empty()) {
      found_.fetch_add(1);
      return;
    }
  }
}

}  // namespace kestrune::test

// Replaced together, so that every block of operator new comes back to these. The sized deletes
// are those that containers and delete expressions call, and the only ones that know the size.
void* operator new(size_t size) { return kestrune::test::Allocate(size); }
void* operator new[](size_t size) { return kestrune::test::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, size_t size) noexcept { kestrune::test::Release(memory, size); }
void operator delete[](void* memory, size_t size) noexcept {
  kestrune::test::Release(memory, size);
}
