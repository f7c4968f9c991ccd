/*
 * Wraps the dynamic loader so that failures carry its own message; RTLD_NOW makes unresolved
 * functions fail at loading rather than at a later call.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kestrune::platform {
namespace {

std::string LastError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<void*> OpenLibrary(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail("load {}: {}", name, LastError());
  return library;
}

Result<void*> FindInLibrary(void* library, const char* name) {
  // Drops any older message, so that LastError reports this lookup.
  dlerror();
  void* found = dlsym(library, name);
  if (found == nullptr) return Fail("find {}: {}", name, LastError());
  return found;
}

}  // namespace kestrune::platform
