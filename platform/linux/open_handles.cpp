#include "platform/open_handles.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrune::platform {

size_t OpenHandleCount(int pid) {
  const std::string folder =
      pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  const std::filesystem::directory_iterator first(folder, error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(first, std::filesystem::directory_iterator()));
}

}  // namespace kestrune::platform
