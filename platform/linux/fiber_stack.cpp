#include "platform/fiber_stack.h"

#include <cxxabi.h>

#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>

#include <new>
#include <utility>

#include "platform/linux/sanitizers.h"

namespace kestrune::platform {
namespace {

// Wider than a page, in case a library's frames were built without stack probes.
constexpr size_t kGuardSize = 64 * 1024;
// What the object takes of the top of the memory, keeping the stack below it aligned.
constexpr size_t kObjectRoom = (sizeof(FiberStack) + 63) / 64 * 64;

#if KESTRUNE_ASAN
// Where AddressSanitizer keeps frames apart from the stack, to catch their use after return, a
// leak check reads only those of the stack that each thread is on, while a fiber that waits keeps
// its own, and so does a thread while it runs a fiber. Each of them is made a root while it lasts,
// as the fibers' stacks are. The runtime lays one out as a page of its fields, the binary logarithm
// of the stack's size among them, then a flag for each of the smallest frames, then eleven classes
// of frames, each as large as the stack.
size_t FakeStackSize(const void* fake) {
  const uintptr_t log = static_cast<const uintptr_t*>(fake)[11];
  if (log < 16 || log > 28) return 0;
  return 4096 + (size_t{1} << (log - 5)) + (size_t{11} << log);
}

// Makes the current stack's frames kept apart, if any, a root, unless `registered` is them already.
void SeeFakeStack(void*& registered) {
  void* fake = __asan_get_current_fake_stack();
  if (fake == registered) return;
  if (registered != nullptr) __lsan_unregister_root_region(registered, FakeStackSize(registered));
  registered = nullptr;
  if (fake == nullptr || FakeStackSize(fake) == 0) return;
  __lsan_register_root_region(fake, FakeStackSize(fake));
  registered = fake;
}

void UnseeFakeStack(void*& registered) {
  if (registered != nullptr) __lsan_unregister_root_region(registered, FakeStackSize(registered));
  registered = nullptr;
}

// The thread's own, until the thread ends and the runtime frees them.
struct ThreadFakeStack {
  ~ThreadFakeStack() { UnseeFakeStack(registered); }
  void* registered = nullptr;
};
thread_local ThreadFakeStack thread_fake_stack;
#endif

}  // namespace

std::unique_ptr<FiberStack> FiberStack::Allocate(size_t size) {
  void* mapping = mmap(nullptr, kGuardSize + size, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  std::byte* bottom = static_cast<std::byte*>(mapping) + kGuardSize;
  if (mprotect(bottom, size, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping, kGuardSize + size);
    return nullptr;
  }
  return std::unique_ptr<FiberStack>(::new (bottom + size - kObjectRoom)
                                         FiberStack(bottom, size - kObjectRoom));
}

FiberStack::FiberStack(std::byte* bottom, size_t size) : bottom_(bottom), size_(size) {
#if KESTRUNE_ASAN
  __lsan_register_root_region(bottom_, size_);
#elif KESTRUNE_TSAN
  sanitizer_.fiber = __tsan_create_fiber(0);
#endif
}

FiberStack::~FiberStack() {
#if KESTRUNE_ASAN
  UnseeFakeStack(sanitizer_.fake_frames);
  __lsan_unregister_root_region(bottom_, size_);
  __asan_unpoison_memory_region(bottom_, size_);
#elif KESTRUNE_TSAN
  __tsan_destroy_fiber(sanitizer_.fiber);
#endif
  munmap(bottom_ - kGuardSize, kGuardSize + size_ + kObjectRoom);
}

void FiberStack::ReleaseBelow(const void* in_use) {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(bottom_);
  const uintptr_t end = reinterpret_cast<uintptr_t>(in_use) & ~(page - 1);
  // Pages that were never touched cost nothing here, so the whole range goes.
  if (end > begin) madvise(bottom_, end - begin, MADV_DONTNEED);
}

// ExceptionState has the layout that the Itanium C++ ABI gives __cxa_eh_globals.
void FiberStack::SwapExceptionState() {
  std::swap(*reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals()), exceptions_);
}

// TSan keeps a call stack for each fiber, so the calls that switch it must stay off both.
KESTRUNE_UNSEEN_BY_TSAN void FiberStack::BeforeEntering() {
  SwapExceptionState();
#if KESTRUNE_ASAN
  SeeFakeStack(thread_fake_stack.registered);
  __sanitizer_start_switch_fiber(&sanitizer_.thread, bottom_, size_);
#elif KESTRUNE_TSAN
  sanitizer_.thread = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizer_.fiber, 0);
#endif
}

void FiberStack::AfterReturning() {
#if KESTRUNE_ASAN
  __sanitizer_finish_switch_fiber(sanitizer_.thread, nullptr, nullptr);
#endif
  SwapExceptionState();
}

KESTRUNE_UNSEEN_BY_TSAN void FiberStack::BeforeLeaving() {
#if KESTRUNE_ASAN
  SeeFakeStack(sanitizer_.fake_frames);
  __sanitizer_start_switch_fiber(&sanitizer_.fiber, sanitizer_.thread_bottom,
                                 sanitizer_.thread_size);
#elif KESTRUNE_TSAN
  __tsan_switch_to_fiber(sanitizer_.thread, 0);
#endif
}

void FiberStack::AfterArriving() {
#if KESTRUNE_ASAN
  __sanitizer_finish_switch_fiber(sanitizer_.fiber, &sanitizer_.thread_bottom,
                                  &sanitizer_.thread_size);
#endif
}

// Left with no place to keep it, the fiber's stack of frames for AddressSanitizer goes, and the
// memory and the shadow that it took with it.
KESTRUNE_UNSEEN_BY_TSAN void FiberStack::BeforeLeavingForGood() {
#if KESTRUNE_ASAN
  UnseeFakeStack(sanitizer_.fake_frames);
  __sanitizer_start_switch_fiber(nullptr, sanitizer_.thread_bottom, sanitizer_.thread_size);
#else
  BeforeLeaving();
#endif
}

}  // namespace kestrune::platform
