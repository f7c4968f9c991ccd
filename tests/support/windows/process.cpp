#include "tests/support/process.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace kestrune::test {
namespace {

bool IsFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::string FindProgram(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return name;
  const std::string file = std::filesystem::path(name).has_extension() ? name : name + ".exe";
  const char* search = std::getenv("PATH");
  std::istringstream folders(search != nullptr ? search : "");
  for (std::string folder; std::getline(folders, folder, ';');) {
    if (!folder.empty() && IsFile(std::filesystem::path(folder) / file)) {
      return (std::filesystem::path(folder) / file).string();
    }
  }
  throw std::runtime_error(name + " is not on the search path");
}

// Quoted so that the child's CommandLineToArgvW gives the same words back.
std::string CommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
      line += argument;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

std::string EnvironmentBlock(const std::vector<std::string>& own) {
  std::string block;
  for (const std::string& entry : own) block += entry + '\0';
  char* inherited = GetEnvironmentStringsA();
  for (const char* entry = inherited; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string_view text(entry);
    const std::string_view name = text.substr(0, text.find('=', 1) + 1);
    const auto replaces = [&](const std::string& mine) { return mine.starts_with(name); };
    if (std::none_of(own.begin(), own.end(), replaces)) block += std::string(text) + '\0';
  }
  FreeEnvironmentStringsA(inherited);
  return block + '\0';
}

HANDLE OpenForChild(const std::filesystem::path& path, DWORD access) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Process::Process(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  const std::string program = FindProgram(arguments.at(0));
  std::string line = CommandLine(arguments);
  std::string environment = EnvironmentBlock(options.environment);

  HANDLE input = nullptr;
  HANDLE input_end = nullptr;
  if (options.input) {
    input = OpenForChild(files_.Write("in", *options.input), GENERIC_READ);
  } else {
    SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
    if (!CreatePipe(&input, &input_end, &inherit, 0)) {
      throw std::runtime_error("no pipe for " + program);
    }
    SetHandleInformation(input_end, HANDLE_FLAG_INHERIT, 0);
  }
  const HANDLE output = OpenForChild(files_.Write("out", ""), FILE_APPEND_DATA);
  const HANDLE errors = OpenForChild(files_.Write("err", ""), FILE_APPEND_DATA);

  // The group ends its members when its last handle closes, also when this process dies.
  group_ = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(group_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  STARTUPINFOA startup{.cb = sizeof(STARTUPINFOA), .dwFlags = STARTF_USESTDHANDLES};
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  PROCESS_INFORMATION started{};
  const bool ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW, environment.data(), nullptr,
                                 &startup, &started);
  for (const HANDLE handle : {input, output, errors}) CloseHandle(handle);
  if (!ok) {
    if (input_end != nullptr) CloseHandle(input_end);
    throw std::runtime_error("cannot start " + program);
  }
  AssignProcessToJobObject(group_, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  handle_ = started.hProcess;
  pid_ = static_cast<int>(started.dwProcessId);
  input_ = input_end != nullptr ? static_cast<int>(reinterpret_cast<intptr_t>(input_end)) : -1;
}

Process::~Process() {
  Kill();
  if (input_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(input_)));
  CloseHandle(handle_);
  CloseHandle(group_);
}

bool Process::IsRunning() {
  if (!status_ && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    status_ = static_cast<int>(code);
  }
  return !status_;
}

void Process::Kill() {
  if (status_) return;
  TerminateJobObject(group_, 137);
  (void)Wait();
}

}  // namespace kestrune::test
