// Programs that a service starts and stops, by their process id. Any thread may call; the calls
// that wait say so.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrune::platform {

struct ChildOptions {
  std::vector<std::string> arguments;  // after the program
  // "NAME=value" in place of this process's own environment, which is not passed on.
  std::vector<std::string> environment;
  // Runs the child as the user of another process, keeping only the rights to administer the
  // network, so that what it writes stays that user's. Where the system has no such rights to keep
  // apart, the child runs as this process does.
  int run_as_owner_of = 0;
};

// Gives the child's process id. Its standard streams go where this process's go.
Result<int> StartChild(const std::string& program, const ChildOptions& options);
// Whether the child is still running; reaps it once it has ended.
bool ChildRunning(int pid);
// Asks the child to end, waits up to `patience`, then ends it by force. Where the system has no
// way to ask (Windows, whose children here have no console of this process), it is ended by force
// at once and `patience` bounds the wait for its exit. Gives whether it had still been running.
bool StopChild(int pid, std::chrono::milliseconds patience);

// Whether any process of that id exists.
bool ProcessExists(int pid);
// The executable of a process; empty when the system would not tell.
std::string ProcessExecutable(int pid);
// The process that listens on the local socket at `path`; 0 when none does.
int LocalSocketServer(const std::string& path);

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits.
Result<std::string> FileSha256(const std::string& path);

}  // namespace kestrune::platform
