// Tasks: stackful fibers, each pinned to one of the runtime's loops, so that protocol code reads as
// blocking code. The loops start on first use and run until the process ends.
//
// Every waiting call of the runtime also works on a plain thread (a test's, or the blocking
// pool's), which it then blocks. A task has 256 KiB of stack: keep big arrays off it, and bound
// recursion. Never hold a std::mutex across a call that may wait.
#pragma once

#include <cstddef>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace kestrune {

// Like std::function<void()>, but it may capture what cannot be copied.
class TaskFunction {
 public:
  TaskFunction() = default;
  template <typename Function>
  requires(!std::is_same_v<Function, TaskFunction> && std::is_invocable_v<Function&>)
      TaskFunction(Function function)
      : callable_(std::make_unique<Holder<Function>>(std::move(function))) {}

  explicit operator bool() const { return callable_ != nullptr; }
  void operator()() { callable_->Call(); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void Call() = 0;
  };
  template <typename Function>
  struct Holder final : Callable {
    explicit Holder(Function&& held) : function(std::move(held)) {}
    void Call() override { function(); }
    Function function;
  };

  std::unique_ptr<Callable> callable_;
};

enum class Placement {
  kThisLoop,   // beside the caller: for the tasks of one connection
  kNextLoop,   // dealt round the loops: for a new connection, or for heavy work
  kOtherLoop,  // dealt round the loops but the caller's, where there are others: for work that
               // should run beside the caller's, as the stage of a pipeline
};

// Starts a task that nobody waits for; it must own everything that it touches. Work that has an
// owner belongs in a TaskGroup. Gives false, and drops the function, when no stack can be had.
// `site` is only remembered, for TaskSites.
bool Spawn(TaskFunction function, Placement placement = Placement::kThisLoop,
           std::source_location site = std::source_location::current());

// Lets the loop's other tasks and sockets have their turn.
void Yield();
// Yields once in a while. For loops that may never have to wait.
void YieldOccasionally();

// For a task that may now wait long, as a relay does after a handshake: once one of its waits has
// lasted a while, the stack that its deeper calls touched and left goes back to the system, once.
// On a plain thread it does nothing.
void ReleaseUnusedStackWhenIdle();

// For a sleep that can be cancelled, see context.h.
void Sleep(Duration duration);

size_t LoopCount();
// The tasks that have been started and have not ended.
size_t TaskCount();

// Where the tasks that have not ended were started, the most first: what a hang or a leak leaves
// behind. `file` is the source file's path from the project's root.
struct TaskSite {
  std::string_view file;
  uint32_t line = 0;
  size_t count = 0;
  Duration oldest{};  // the time since the earliest of them started
};
std::vector<TaskSite> TaskSites();

// An exception that leaves a task ends only that task. Its text goes to this handler, or to the
// standard error stream while there is none.
void SetTaskFaultHandler(void (*handler)(std::string_view what));

// Shares an object whose `Close()` may wait, typically for the tasks of its TaskGroup. Destructors
// never wait, so the last release starts a task that closes the object and then deletes it. `Close`
// must bear being called twice, and cannot use shared_from_this.
template <typename T, typename... Args>
std::shared_ptr<T> MakeClosable(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* object) {
    const auto finish = [object] {
      (void)object->Close();
      delete object;
    };
    if (!Spawn(finish)) finish();
  });
}

}  // namespace kestrune
