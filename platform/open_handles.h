// What a process holds open: files, sockets, pipes and the like, as the system counts them. For
// tests that look for what was left open.
#pragma once

#include <cstddef>

namespace kestrune::platform {

// Of the process with that id, or with 0 of this one; 0 where the system won't tell. On Windows,
// this process's count leaves out the events and semaphores that its thread library gives locks
// and condition variables.
size_t OpenHandleCount(int pid = 0);

}  // namespace kestrune::platform
