// What a process holds open: files, sockets, pipes and the like, as the system counts them, and the
// threads and child processes that it has. For tests that look for what was left behind, and for
// those that measure how long a thread was held.
#pragma once

#include <chrono>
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

// How long the calling thread has stood ready to run since it started while the processors ran
// other threads: time that the system's load cost it, not its own work nor its waits. Zero where
// the system won't tell, as Windows won't.
std::chrono::nanoseconds ProcessorWait();

}  // namespace kestrune::platform
