#include "platform/elevation.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kestrune::platform {

// pkexec asks through the desktop's authentication agent. The result code is that of starting it.
// Nobody waits for it to answer, but its end is collected, or each request would leave it in the
// process table for as long as the caller runs.
ElevationResult LaunchElevated(const std::string& program, const std::string& argument) {
  std::string pkexec = "pkexec";
  std::string path = program;
  std::string word = argument;
  char* argv[] = {pkexec.data(), path.data(), word.data(), nullptr};
  pid_t pid = 0;
  const int code = posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv, environ);
  if (code == 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {.launched = code == 0, .code = code == 0 ? 42 : code};
}

}  // namespace kestrune::platform
