/*
 * Reads, sets and removes variables of the process's environment, telling a variable that is
 * unset, given as nullopt, from one that is set but empty.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace kestrune::platform {

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }

}  // namespace kestrune::platform
