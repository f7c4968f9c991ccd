#include "platform/elevation.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace kestrune::platform {

// pkexec asks through the desktop's authentication agent. The result code is that of starting it.
ElevationResult LaunchElevated(const std::string& program, const std::string& argument) {
  std::string pkexec = "pkexec";
  std::string path = program;
  std::string word = argument;
  char* argv[] = {pkexec.data(), path.data(), word.data(), nullptr};
  pid_t pid = 0;
  const int code = posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv, environ);
  return {.launched = code == 0, .code = code == 0 ? 42 : code};
}

}  // namespace kestrune::platform
