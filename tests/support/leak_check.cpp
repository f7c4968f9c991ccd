#include "tests/support/leak_check.h"

#include <gtest/gtest.h>

#include "core/runtime/task_group.h"
#include "platform/open_handles.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {

size_t DescriptorCount(int pid) {
  return platform::OpenHandleCount(pid) - (pid == 0 ? PortClaimCount() : 0);
}

LeakCheck::LeakCheck() : tasks_(TaskCount()) {
  // The loops open descriptors of their own when they start.
  TaskGroup start_loops;
  start_loops.Spawn([] {});
  start_loops.Wait();
  // The first trace that a thread scopes gives it storage of the test library's own, which on
  // Windows holds a handle to the thread for as long as it runs; made now, it is no leak.
  { SCOPED_TRACE("leak check"); }
  // So does the first port claim, on Windows the system's handle to its folder of named objects.
  (void)FreePort();
  descriptors_ = DescriptorCount();
}

LeakCheck::~LeakCheck() {
  if (WaitFor([&] { return TaskCount() <= tasks_ && DescriptorCount() <= descriptors_; })) return;
  EXPECT_LE(TaskCount(), tasks_) << "tasks were left running";
  EXPECT_LE(DescriptorCount(), descriptors_) << "descriptors were left open";
}

}  // namespace kestrune::test
