#include "platform/child_process.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <bcrypt.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

// The handles of the children started here: while one is open, the child's id is not reused.
struct Children {
  std::mutex mutex;
  std::map<int, HANDLE> handles;

  static Children& Shared() {
    static auto* const children = new Children();
    return *children;
  }
};

std::u16string CommandLine(const std::string& program, const ChildOptions& options) {
  std::u16string line = QuotedArgument(Utf16(program));
  for (const std::string& argument : options.arguments) {
    line += u" " + QuotedArgument(Utf16(argument));
  }
  return line;
}

// Windows Sockets cannot start in a process without SystemRoot, so it is passed on whatever the
// caller gave.
std::u16string EnvironmentBlock(const ChildOptions& options) {
  std::u16string block;
  bool has_root = false;
  for (const std::string& entry : options.environment) {
    has_root = has_root || _strnicmp(entry.c_str(), "SystemRoot=", 11) == 0;
    block += Utf16(entry) + u'\0';
  }
  if (wchar_t root[MAX_PATH]; !has_root && GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH)) {
    block += u"SystemRoot=" + std::u16string(reinterpret_cast<const char16_t*>(root)) + u'\0';
  }
  return block + u'\0';
}

HANDLE Open(int pid, DWORD access) { return OpenProcess(access, FALSE, static_cast<DWORD>(pid)); }

}  // namespace

Result<int> StartChild(const std::string& program, const ChildOptions& options) {
  std::u16string line = CommandLine(program, options);
  std::u16string environment = EnvironmentBlock(options);
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(Wide(program).c_str(), reinterpret_cast<wchar_t*>(line.data()), nullptr,
                      nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                      environment.data(), nullptr, &startup, &process)) {
    return Fail(LastWindowsError().Wrap("start " + program));
  }
  CloseHandle(process.hThread);
  Children& children = Children::Shared();
  const std::lock_guard lock(children.mutex);
  children.handles[static_cast<int>(process.dwProcessId)] = process.hProcess;
  return static_cast<int>(process.dwProcessId);
}

bool ChildRunning(int pid) {
  Children& children = Children::Shared();
  const std::lock_guard lock(children.mutex);
  const auto child = children.handles.find(pid);
  if (child == children.handles.end()) return false;
  if (WaitForSingleObject(child->second, 0) == WAIT_TIMEOUT) return true;
  CloseHandle(child->second);
  children.handles.erase(child);
  return false;
}

// A child started here has a console of its own, which no console event of this process reaches,
// and no window: it can only be asked to end through its own channels, such as the pipe that the
// core ends with, which its caller holds open until the stop is answered. Waiting for it would
// only hold that answer for the whole patience, so it is ended by force at once, and the patience
// bounds the wait for its exit.
bool StopChild(int pid, std::chrono::milliseconds patience) {
  if (!ChildRunning(pid)) return false;
  HANDLE handle = nullptr;
  {
    Children& children = Children::Shared();
    const std::lock_guard lock(children.mutex);
    handle = children.handles.at(pid);
  }
  TerminateProcess(handle, 1);
  WaitForSingleObject(handle, static_cast<DWORD>(patience.count()));
  ChildRunning(pid);
  return true;
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  const HANDLE process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD status = 0;
  const bool running = GetExitCodeProcess(process, &status) && status == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

std::string ProcessExecutable(int pid) {
  const HANDLE process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const bool found = QueryFullProcessImageNameW(process, 0, path.data(), &size);
  CloseHandle(process);
  return found ? Narrow({path.data(), size}) : std::string();
}

// Asking a pipe's server takes a connection of it, which the server sees come and go at once.
int LocalSocketServer(const std::string& path) {
  const HANDLE pipe =
      CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 0;
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) pid = 0;
  CloseHandle(pipe);
  return static_cast<int>(pid);
}

Result<std::string> FileSha256(const std::string& path) {
  const std::string content = TRY(ReadFile(PathOfText(path), size_t{1} << 30));
  UCHAR digest[32];
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (status == 0) {
    status =
        BCryptHash(sha256, nullptr, 0, reinterpret_cast<UCHAR*>(const_cast<char*>(content.data())),
                   static_cast<ULONG>(content.size()), digest, sizeof(digest));
    BCryptCloseAlgorithmProvider(sha256, 0);
  }
  if (status != 0) return Fail("hash {}: status {:#x}", path, static_cast<uint32_t>(status));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const UCHAR byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace kestrune::platform
