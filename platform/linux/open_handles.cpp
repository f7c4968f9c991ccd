#include "platform/open_handles.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kestrune::platform {
namespace {

size_t EntryCount(const std::string& folder) {
  std::error_code error;
  const std::filesystem::directory_iterator first(folder, error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(first, std::filesystem::directory_iterator()));
}

// The parent of the process that /proc/`pid`/stat describes, or 0 once it has gone. The field after
// the name, which may hold blanks and parentheses of its own, is the state, then the parent.
int ParentOf(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::stringstream stat;
  stat << file.rdbuf();
  const std::string text = stat.str();
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

}  // namespace

size_t OpenHandleCount(int pid) {
  return EntryCount(pid == 0 ? std::string("/proc/self/fd")
                             : "/proc/" + std::to_string(pid) + "/fd");
}

size_t ThreadCount() { return EntryCount("/proc/self/task"); }

size_t ChildProcessCount() {
  const int self = getpid();
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") == std::string::npos && ParentOf(pid) == self) ++count;
  }
  return count;
}

}  // namespace kestrune::platform
