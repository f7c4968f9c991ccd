#include "platform/open_handles.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/windows/system_headers.h"
// After the system headers.
#include <winternl.h>

namespace kestrune::platform {
namespace {

// The system's table of every process's handles, as ntdll lays it out; not in MinGW's headers.
constexpr auto kExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

struct HandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG access;
  USHORT creator_trace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};

// Looked up rather than linked: ntdll's import library also brings C library functions of its own,
// which would take the place of the C runtime's.
template <typename Function>
Function* FromNtdll(const char* name) {
  return reinterpret_cast<Function*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name));
}

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

std::vector<HandleEntry> HandlesOf(DWORD pid) {
  static auto* const query =
      FromNtdll<decltype(NtQuerySystemInformation)>("NtQuerySystemInformation");
  std::vector<HandleEntry> own;
  if (query == nullptr) return own;
  std::vector<uint8_t> table(256 * 1024);
  NTSTATUS status;
  ULONG needed = 0;
  while ((status = query(kExtendedHandleInformation, table.data(), static_cast<ULONG>(table.size()),
                         &needed)) == kInfoLengthMismatch &&
         table.size() < (size_t{256} << 20)) {
    table.resize(std::max<size_t>(table.size() * 2, needed + 4096));
  }
  if (status != 0) return own;
  const auto* header = reinterpret_cast<const HandleTable*>(table.data());
  const size_t room = (table.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
  for (size_t i = 0; i < std::min<size_t>(header->count, room); ++i) {
    if (header->entries[i].process_id == pid) own.push_back(header->entries[i]);
  }
  return own;
}

// The thread library gives a lock an event the first time that it is contended, and keeps it for
// as long as the lock lives; that is no leak. Sockets, files, pipes, threads, processes and the
// rest are counted.
bool IsEvent(const HandleEntry& entry) {
  static std::mutex mutex;
  static std::map<USHORT, bool> known;
  std::lock_guard lock(mutex);
  if (const auto found = known.find(entry.type); found != known.end()) return found->second;
  static auto* const query = FromNtdll<decltype(NtQueryObject)>("NtQueryObject");
  alignas(8) uint8_t buffer[512];
  ULONG size = 0;
  if (query == nullptr || query(reinterpret_cast<HANDLE>(entry.handle), ObjectTypeInformation,
                                buffer, sizeof(buffer), &size) != 0) {
    return false;
  }
  const auto& name = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
  const bool event = std::wstring_view(name.Buffer, name.Length / sizeof(wchar_t)) == L"Event";
  return known[entry.type] = event;
}

}  // namespace

// The system's own count (GetProcessHandleCount) can't leave events out, and Wine keeps none.
size_t OpenHandleCount(int pid) {
  if (pid != 0) return HandlesOf(static_cast<DWORD>(pid)).size();
  size_t count = 0;
  for (const HandleEntry& entry : HandlesOf(GetCurrentProcessId())) count += !IsEvent(entry);
  return count;
}

}  // namespace kestrune::platform
