#include "platform/fiber_stack.h"

#include <cxxabi.h>

#include <cstdint>

#include <new>
#include <utility>

#include "platform/windows/system_headers.h"

namespace kestrune::platform {
namespace {

// Wider than a page, in case a library's frames were built without stack probes.
constexpr size_t kGuardSize = 64 * 1024;
// What the object takes of the top of the memory, keeping the stack below it aligned.
constexpr size_t kObjectRoom = (sizeof(FiberStack) + 63) / 64 * 64;

}  // namespace

// Reserved as a whole, and committed but for the guard, which stays inaccessible.
std::unique_ptr<FiberStack> FiberStack::Allocate(size_t size) {
  void* mapping = VirtualAlloc(nullptr, kGuardSize + size, MEM_RESERVE, PAGE_NOACCESS);
  if (mapping == nullptr) return nullptr;
  std::byte* bottom = static_cast<std::byte*>(mapping) + kGuardSize;
  if (VirtualAlloc(bottom, size, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(mapping, 0, MEM_RELEASE);
    return nullptr;
  }
  return std::unique_ptr<FiberStack>(::new (bottom + size - kObjectRoom)
                                         FiberStack(bottom, size - kObjectRoom));
}

FiberStack::FiberStack(std::byte* bottom, size_t size) : bottom_(bottom), size_(size) {}

FiberStack::~FiberStack() { VirtualFree(bottom_ - kGuardSize, 0, MEM_RELEASE); }

// The pages stay committed; their content no longer counts, and they leave the working set.
void FiberStack::ReleaseBelow(const void* in_use) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(bottom_);
  const uintptr_t end = reinterpret_cast<uintptr_t>(in_use) & ~(kPage - 1);
  if (end <= begin) return;
  VirtualAlloc(bottom_, end - begin, MEM_RESET, PAGE_READWRITE);
  VirtualUnlock(bottom_, end - begin);
}

// ExceptionState has the layout that the Itanium C++ ABI gives __cxa_eh_globals, which MinGW's
// C++ runtime keeps too.
void FiberStack::SwapExceptionState() {
  std::swap(*reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals()), exceptions_);
}

// The chain of frames in the thread's information block lies on the thread's own stack. A fiber
// starts it afresh: an unwinder that finds a frame of the chain below the fiber's stack would take
// every frame of the fiber for done with. The system's own unwinder reads only the tables.
void FiberStack::BeforeEntering() {
  SwapExceptionState();
  NT_TIB* const block = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
  thread_frames_ =
      std::exchange(block->ExceptionList, reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(-1));
}

void FiberStack::AfterReturning() {
  reinterpret_cast<NT_TIB*>(NtCurrentTeb())->ExceptionList =
      static_cast<EXCEPTION_REGISTRATION_RECORD*>(thread_frames_);
  SwapExceptionState();
}
void FiberStack::BeforeLeaving() {}
void FiberStack::AfterArriving() {}
void FiberStack::BeforeLeavingForGood() {}

}  // namespace kestrune::platform
