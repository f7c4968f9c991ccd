#include "platform/environment.h"

#include <cstdlib>

namespace kestrune::platform {

// The C library's copy is the one that getenv reads; it passes the change on to the system's.
void SetEnvironment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the name.
void UnsetEnvironment(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace kestrune::platform
