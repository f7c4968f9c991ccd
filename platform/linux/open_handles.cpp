#include "platform/open_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"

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

// The thread's schedule holds its time on a processor, its time on the run queue, both in
// nanoseconds, and how many turns it had. Read without the heap: a watch of the UI thread reads it
// at every turn, and an allocation of a few KiB there would have the allocator sort out the blocks
// that other threads freed to the UI thread's heap, which is the app's next allocation's work to
// do.
std::chrono::nanoseconds ProcessorWait() {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[128];
  const ssize_t size = read(fd, text, sizeof(text));
  close(fd);
  if (size <= 0) return {};
  const std::string_view times(text, static_cast<size_t>(size));
  return std::chrono::nanoseconds(
      ParseInt<int64_t>(Cut(Cut(times, " ").after, " ").before).value_or(0));
}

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
