#include "platform/this_process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/sanitizers.h"

#if KESTRUNE_ASAN || KESTRUNE_TSAN
// The sanitizers' allocator says these, though not every compiler ships the header that declares
// them.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

namespace kestrune::platform {
namespace {

Error LastError() { return Error::FromSystem({errno, std::system_category()}); }

}  // namespace

void PrepareServerProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // A fixed threshold: the allocator would raise it as the first large block is freed, and keep
  // every later one in its heaps, where the buffers of a burst stay once their connections end.
  // Above the largest read-ahead that a stream takes and gives back for each frame, which would
  // otherwise be mapped and unmapped each time and halve what such a stream moves.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

// The loader looks in the working folder only for names that say so, and the search path is the
// user's own choice.
void RestrictLibrarySearch() {}

bool ReadsTlsLibraryConfiguration() { return true; }

Result<std::string> ReadInput() {
  std::string input;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(LastError());
    if (got == 0) return input;
    input.append(buffer, static_cast<size_t>(got));
  }
}

void WriteOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void ReleaseFreeMemory() { malloc_trim(0); }

size_t UsableSize(void* block) { return malloc_usable_size(block); }

HeapUsage HeapStatistics() {
#if KESTRUNE_ASAN || KESTRUNE_TSAN
  // The sanitizer's allocator stands in for the C library's, whose figures then stay at zero.
  return {.in_use = __sanitizer_get_current_allocated_bytes(),
          .free = __sanitizer_get_free_bytes()};
#else
  const struct mallinfo2 heap = mallinfo2();
  return {.in_use = heap.uordblks + heap.hblkhd, .free = heap.fordblks};
#endif
}

Result<uint64_t> ResidentMemory() {
  const std::string sizes = TRY(ReadFile("/proc/self/statm"));
  const uint64_t pages = TRY(ParseInt<uint64_t>(Cut(Cut(sizes, " ").after, " ").before));
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

Result<uint64_t> ResidentMemoryIn(const void* begin, size_t size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> in_memory((end - first) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, in_memory.data()) != 0) {
    return Fail(Error::FromSystem({errno, std::generic_category()}));
  }
  return std::ranges::count_if(in_memory, [](unsigned char flags) { return flags & 1; }) * page;
}

std::vector<std::string> OwnArguments() {
  // Every word ends in a zero byte, so the last piece is empty.
  const std::string line = ReadFile("/proc/self/cmdline").value_or("");
  const auto words = Split(line, std::string_view("\0", 1));
  if (words.size() < 2) return {};
  return {words.begin() + 1, words.end() - 1};
}

// In place, which keeps the process id by which the app knows its core.
Error RestartAs(const std::filesystem::path& program) {
  std::vector<std::string> words = OwnArguments();
  words.insert(words.begin(), program.string());
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(program.c_str(), pointers.data());
  return LastError();
}

std::string BuildTarget() {
#ifdef __aarch64__
  return "linux-arm64-v8";
#else
  return "linux-amd64-v1";
#endif
}

std::string_view ProgramSuffix() { return ""; }

Status SetSystemTime(std::chrono::system_clock::time_point time) {
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  const timespec setting{second.time_since_epoch().count(), (time - second).count()};
  if (clock_settime(CLOCK_REALTIME, &setting) != 0) return Fail(LastError());
  return {};
}

size_t ProcessorCount() {
  cpu_set_t processors;
  if (sched_getaffinity(0, sizeof(processors), &processors) != 0) return 1;
  return CPU_COUNT(&processors);
}

bool IsMemoryChecked() {
#if KESTRUNE_ASAN || KESTRUNE_TSAN
  return true;
#else
  return false;
#endif
}

void OnEndAsked(std::function<void()> asked) {
  static constinit int asking = -1;
  if (asking >= 0 || (asking = eventfd(0, EFD_CLOEXEC)) < 0) return;
  std::thread([asked = std::move(asked)] {
    eventfd_t count = 0;
    while (eventfd_read(asking, &count) != 0 && errno == EINTR) {
    }
    asked();
  }).detach();
  // A handler may do little more than this write.
  struct sigaction action {};
  action.sa_handler = [](int) { eventfd_write(asking, 1); };
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
}

void ExitNow(int status) {
  std::fflush(nullptr);
#if KESTRUNE_ASAN
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

std::string_view SystemName() { return "linux"; }

}  // namespace kestrune::platform
