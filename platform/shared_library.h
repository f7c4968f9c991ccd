// Libraries that only some work needs, opened on first use, so that a program starts without
// loading them and all that they bring. Any thread may call these. A library stays open until the
// process ends.
#pragma once

#include <string>

#include "base/result.h"

namespace kestrune::platform {

// By the name that the system's loader knows, such as "libz.so.1".
Result<void*> OpenLibrary(const std::string& name);
// The address of a function of an open library.
Result<void*> FindInLibrary(void* library, const char* name);

}  // namespace kestrune::platform
