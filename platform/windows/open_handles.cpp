// A process's handles are found by trying each handle value in turn, not from the system's table of
// every process's handles: Wine's server fails while it lists a process that holds no handle yet,
// as each one does just after it starts, and every program under that server goes with it.
#include "platform/open_handles.h"

#include <cstdint>
#include <string_view>

#include "platform/windows/system_headers.h"
// After the system headers.
#include <tlhelp32.h>
#include <winternl.h>

namespace kestrune::platform {
namespace {

// Handle values are multiples of four from four up, and a new handle takes the lowest free value;
// so past the last open handle lie only free ones. Windows tells how many a process holds, which
// ends the search; Wine tells none, and there a long run of free values ends it.
constexpr size_t kFreeRunAtTheEnd = 1024;
constexpr uintptr_t kHandleValues = uintptr_t{1} << 26;

template <typename IsOpen, typename Visit>
void ForEachHandle(HANDLE process, IsOpen is_open, Visit visit) {
  DWORD told = 0;
  if (!GetProcessHandleCount(process, &told)) told = 0;
  size_t found = 0, free_run = 0;
  for (uintptr_t value = 4; value < kHandleValues && free_run < kFreeRunAtTheEnd; value += 4) {
    if (told != 0 && found == told) break;
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (!is_open(handle)) {
      ++free_run;
      continue;
    }
    free_run = 0;
    ++found;
    visit(handle);
  }
}

// Looked up rather than linked: ntdll's import library also brings C library functions of its own,
// which would take the place of the C runtime's.
bool IsOfThreadLibrary(HANDLE handle) {
  static auto* const query = reinterpret_cast<decltype(NtQueryObject)*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject"));
  alignas(8) uint8_t buffer[512];
  ULONG size = 0;
  if (query == nullptr ||
      query(handle, ObjectTypeInformation, buffer, sizeof(buffer), &size) != 0) {
    return false;
  }
  const auto& name = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
  const std::wstring_view type(name.Buffer, name.Length / sizeof(wchar_t));
  return type == L"Event" || type == L"Semaphore";
}

// The thread library gives a lock an event the first time that it is contended, and a condition
// variable two semaphores the first time that it is used, and keeps them for as long as the lock
// or the variable lives; that is no leak. Sockets, files, pipes, threads, processes and the rest
// are counted.
size_t OwnHandleCount() {
  size_t count = 0;
  const auto is_open = [](HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
  };
  ForEachHandle(GetCurrentProcess(), is_open,
                [&](HANDLE handle) { count += !IsOfThreadLibrary(handle); });
  return count;
}

// Another process's handle is open when it can be copied into this one.
size_t HandleCountOf(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  size_t count = 0;
  const auto is_open = [&](HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(process, handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return false;
    }
    CloseHandle(copy);
    return true;
  };
  ForEachHandle(process, is_open, [&](HANDLE) { ++count; });
  CloseHandle(process);
  return count;
}

}  // namespace

// The system's own count (GetProcessHandleCount) can't leave those out, and Wine keeps none.
size_t OpenHandleCount(int pid) {
  return pid == 0 ? OwnHandleCount() : HandleCountOf(static_cast<DWORD>(pid));
}

size_t ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  THREADENTRY32 entry{.dwSize = sizeof(THREADENTRY32)};
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snapshot);
  return count;
}

std::chrono::nanoseconds ProcessorWait() { return {}; }

// A process keeps the id of the one that started it after that one has gone, and the system may
// give the id to a new process: one started by an earlier holder of this process's id counts too,
// which a comparison of two counts passes over.
size_t ChildProcessCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    count += entry.th32ParentProcessID == GetCurrentProcessId();
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace kestrune::platform
