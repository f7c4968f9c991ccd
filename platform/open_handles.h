// What a process holds open: files, sockets, pipes and the like, as the system counts them, and the
// threads and child processes that it has. For tests that look for what was left behind.
#pragma once

#include <cstddef>

namespace kestrune::platform {

// Of the process with that id, or with 0 of this one; 0 where the system won't tell. On Windows,
// this process's count leaves out the events and semaphores that its thread library gives locks
// and condition variables.
size_t OpenHandleCount(int pid = 0);

// Of this process, as the system lists them; 0 where it won't.
size_t ThreadCount();
// The processes that this one started and that are still there: on Linux also those that have
// ended and that it hasn't reaped yet.
size_t ChildProcessCount();

}  // namespace kestrune::platform
