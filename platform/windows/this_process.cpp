#include "platform/this_process.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <malloc.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "base/scope_exit.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

std::vector<std::u16string> SplitCommandLine() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::u16string> arguments;
  if (words == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(reinterpret_cast<char16_t*>(words[i]));
  LocalFree(words);
  return arguments;
}

// Stops every other thread of the process where it stands, and returns once each has. A thread that
// the process's end kills while it holds a lock of the system's own can leave that lock held, and
// the ending thread may then wait on it for ever, as under Wine, where a thread killed in a call to
// the server while it holds the lock of the address space keeps it: a stopped thread holds none.
// A stopped thread may hold the heap's lock, though, as one that allocates at every step of its
// work holds it often: once the first is stopped, this takes no memory from the heap.
void StopOtherThreads() {
  // More than any of the programs runs; the threads beyond them are left to the end.
  constexpr size_t kMostThreads = 1024;
  std::array<DWORD, kMostThreads> stopped{GetCurrentThreadId()};
  size_t count = 1;
  const auto isStopped = [&](DWORD thread) {
    return std::find(stopped.begin(), stopped.begin() + count, thread) != stopped.begin() + count;
  };
  // A thread that a thread makes before it stops is found by the next look.
  for (bool found = true; found && count < kMostThreads;) {
    found = false;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    const ScopeExit close([&] { CloseHandle(snapshot); });
    THREADENTRY32 entry{.dwSize = sizeof(THREADENTRY32)};
    for (BOOL more = Thread32First(snapshot, &entry); more && count < kMostThreads;
         more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != GetCurrentProcessId() || isStopped(entry.th32ThreadID)) {
        continue;
      }
      stopped[count++] = entry.th32ThreadID;
      const HANDLE thread =
          OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
      if (thread == nullptr) continue;
      found = true;
      // The suspension is only asked for; reading the thread's registers waits until it holds.
      CONTEXT context{.ContextFlags = CONTEXT_CONTROL};
      if (SuspendThread(thread) != static_cast<DWORD>(-1)) GetThreadContext(thread, &context);
      CloseHandle(thread);
    }
  }
}

}  // namespace

void RestrictLibrarySearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

bool ReadsTlsLibraryConfiguration() { return false; }

void PrepareServerProcess() {
  RestrictLibrarySearch();
  std::setlocale(LC_CTYPE, ".UTF-8");
  _setmaxstdio(8192);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

Result<std::string> ReadInput() {
  const HANDLE source = GetStdHandle(STD_INPUT_HANDLE);
  std::string input;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(source, buffer, sizeof buffer, &got, nullptr)) {
      // A pipe ends so once its writer has closed it.
      if (GetLastError() == ERROR_BROKEN_PIPE) return input;
      return Fail(LastWindowsError());
    }
    if (got == 0) return input;
    input.append(buffer, got);
  }
}

void WriteOutput(std::string_view text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 30));
    if (!::WriteFile(output, text.data(), wanted, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void ReleaseFreeMemory() { _heapmin(); }

size_t UsableSize(void* block) { return _msize(block); }

HeapUsage HeapStatistics() {
  HeapUsage usage;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK) {
    (entry._useflag == _USEDENTRY ? usage.in_use : usage.free) += entry._size;
  }
  return usage;
}

Result<uint64_t> ResidentMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    return Fail(LastWindowsError());
  }
  return counters.WorkingSetSize;
}

Result<uint64_t> ResidentMemoryIn(const void* begin, size_t size) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uintptr_t page = system.dwPageSize;
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + size + page - 1) & ~(page - 1);
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages((end - first) / page);
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].VirtualAddress = reinterpret_cast<void*>(first + i * page);
  }
  if (!QueryWorkingSetEx(GetCurrentProcess(), pages.data(),
                         static_cast<DWORD>(pages.size() * sizeof(pages[0])))) {
    return Fail(LastWindowsError());
  }
  return std::ranges::count_if(pages,
                               [](const auto& info) { return info.VirtualAttributes.Valid; }) *
         page;
}

std::vector<std::string> OwnArguments() { return ArgumentsAsUtf8(SplitCommandLine()); }

// Windows cannot run another program in a process's stead, so the new one runs as a child with the
// same standard streams, and this process ends with its status.
Error RestartAs(const std::filesystem::path& program) {
  std::u16string line = QuotedArgument(program.u16string());
  for (const std::u16string& argument : SplitCommandLine()) line += u" " + QuotedArgument(argument);
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr,
                      TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return LastWindowsError();
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  ExitNow(static_cast<int>(status));
}

std::string BuildTarget() {
#ifdef __aarch64__
  return "windows-arm64-v8";
#else
  return "windows-amd64-v1";
#endif
}

std::string_view ProgramSuffix() { return ".exe"; }

Status SetSystemTime(std::chrono::system_clock::time_point time) {
  // FILETIME counts 100 ns from 1601.
  constexpr int64_t kFrom1601 = 11'644'473'600LL * 10'000'000;
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
          time.time_since_epoch())
          .count() +
      kFrom1601;
  const FILETIME file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME system{};
  if (!FileTimeToSystemTime(&file, &system) || !::SetSystemTime(&system)) {
    return Fail(LastWindowsError());
  }
  return {};
}

size_t ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    return std::max<DWORD>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1);
  }
  return static_cast<size_t>(__builtin_popcountll(process));
}

bool IsMemoryChecked() { return false; }

void OnEndAsked(std::function<void()>) {}

void ExitNow(int status) {
  std::fflush(nullptr);
  StopOtherThreads();
  // Unlike ExitProcess, this lets no library's detach code run while other threads still work.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

std::string_view SystemName() { return "windows"; }

}  // namespace kestrune::platform
