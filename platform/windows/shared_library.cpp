// Libraries come from the program's folder or from the system's, never from the working folder or
// the search path, where anybody may have put a file of the same name.
#include "platform/shared_library.h"

#include "platform/windows/system_headers.h"

#include "base/text.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {

Result<void*> OpenLibrary(const std::string& name) {
  if (Contains(name, '/') || Contains(name, '\\') || Contains(name, ':')) {
    return Fail("load {}: only a bare file name may be loaded", name);
  }
  HMODULE library =
      LoadLibraryExW(Wide(name).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return Fail("load {}: {}", name, LastWindowsError());
  return reinterpret_cast<void*>(library);
}

Result<void*> FindInLibrary(void* library, const char* name) {
  FARPROC found = GetProcAddress(static_cast<HMODULE>(library), name);
  if (found == nullptr) return Fail("find {}: {}", name, LastWindowsError());
  return reinterpret_cast<void*>(found);
}

}  // namespace kestrune::platform
