/*
 * Starts a program with administrator rights through the shell's "runas" verb, found at run time,
 * and reports the shell's answer without waiting for the program to end.
 */
#include "platform/elevation.h"

#include "platform/windows/system_headers.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

using ShellExecuteFunction = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

// shell32 is loaded once, from the system folder, and kept.
ShellExecuteFunction Shell() {
  // Initialized once even if threads race; a failed lookup is kept too, so later calls get null
  // again.
  static const ShellExecuteFunction function = [] {
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shell == nullptr ? nullptr
                            : reinterpret_cast<ShellExecuteFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteW")));
  }();
  return function;
}

}  // namespace

ElevationResult LaunchElevated(const std::string& program, const std::string& argument) {
  const ShellExecuteFunction shell_execute = Shell();
  if (shell_execute == nullptr) return {};
  const std::wstring file = Wide(program);
  const std::wstring parameters = Wide(argument);
  const auto code = reinterpret_cast<INT_PTR>(
      shell_execute(nullptr, L"runas", file.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
  // The returned handle is really a number, and only values above 32 mean success: 42 gives
  // launched true, 5 (access denied) gives false with code 5.
  return {.launched = code > 32, .code = int(code)};
}

}  // namespace kestrune::platform
