// What switching stacks needs of the system: the memory, the C++ runtime's per-thread exception
// state, and a word to the sanitizers at every switch.
#pragma once

#include <cstddef>
#include <memory>

namespace kestrune::platform {

// A stack with a guard page below it. One thread enters it and gets control back.
class FiberStack {
 public:
  // Null when the system has no memory or no mapping to give. The object lies at the top of the
  // memory, in the page that the fiber's first frames take anyway, and top() below it.
  static std::unique_ptr<FiberStack> Allocate(size_t size);
  // Gives the memory back, the object's own with it.
  ~FiberStack();
  static void operator delete(void* /*object*/) noexcept {}
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;

  void* top() const { return bottom_ + size_; }
  size_t size() const { return size_; }

  // Gives the system back the whole pages below `in_use`, which read as zeros when next touched.
  // Whatever lies there must be dead: for a fiber about to wait long, after deeper calls.
  void ReleaseBelow(const void* in_use);

  // On the thread's own stack, around the switch to the fiber.
  void BeforeEntering();
  void AfterReturning();
  // On the fiber, around the switch back; AfterArriving also at its start.
  void BeforeLeaving();
  void AfterArriving();
  // On the fiber, in place of BeforeLeaving when it will never be entered again: AddressSanitizer
  // keeps a stack of its own for the frames of each fiber, which it frees only then.
  void BeforeLeavingForGood();

 private:
  struct ExceptionState {
    void* caught = nullptr;
    unsigned uncaught = 0;
  };

  FiberStack(std::byte* bottom, size_t size);
  void SwapExceptionState();

  std::byte* const bottom_;
  const size_t size_;
  ExceptionState exceptions_;
  // The thread's chain of exception frames, where the system keeps one, while the fiber runs.
  [[maybe_unused]] void* thread_frames_ = nullptr;
  [[maybe_unused]] struct {
    void* fiber = nullptr;
    void* thread = nullptr;
    const void* thread_bottom = nullptr;
    size_t thread_size = 0;
    void* fake_frames = nullptr;  // made a root for leak checks
  } sanitizer_;
};

}  // namespace kestrune::platform
