// The background work of one owner. Tasks watch `context()`; one that sleeps in a stream is woken
// by closing the stream.
//
// The destructor cancels but does not wait. So tasks either own what they touch, or the owner calls
// Close (or Wait) before it is destroyed; MakeClosable arranges that for shared owners. Declare the
// group as its owner's last member.
#pragma once

#include <memory>

#include "core/runtime/context.h"
#include "core/runtime/task.h"

namespace kestrune {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = {});

  const Context& context() const { return source_.context(); }

  // False, with the function dropped, once the group is cancelled or when no stack can be had.
  bool Spawn(TaskFunction function, Placement placement = Placement::kThisLoop,
             std::source_location site = std::source_location::current());

  void Cancel() { source_.Cancel(); }
  // Until every task has ended and its captures are gone. A task of the group that calls this waits
  // for the others.
  void Wait();
  void Close() {
    Cancel();
    Wait();
  }

  size_t size() const;

 private:
  struct Members;
  class Membership;

  std::shared_ptr<Members> members_;
  CancelSource source_;
};

}  // namespace kestrune
