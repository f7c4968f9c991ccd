#include "platform/environment.h"

#include <cstdlib>

#include "platform/windows/windows_error.h"

namespace kestrune::platform {

// From the system's copy, in UTF-16: the C library's narrow one holds the locale's code, which
// has no letters for much of what a user's folder may be named in.
std::optional<std::string> GetEnvironment(const std::string& name) {
  const std::wstring wide_name = Wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (size < value.size()) {
      value.resize(size);
      return Narrow(value);
    }
    value.resize(size);
  }
}

// The C library's copies are the ones that getenv reads; it passes the change on to the system's.
void SetEnvironment(const std::string& name, const std::string& value) {
  _wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

// An empty value removes the name.
void UnsetEnvironment(const std::string& name) { _wputenv_s(Wide(name).c_str(), L""); }

}  // namespace kestrune::platform
