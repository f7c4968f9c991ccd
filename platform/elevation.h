// Starting a program with the administrator's rights, which the system asks the user for. It does
// not wait for the program.
#pragma once

#include <string>

namespace kestrune::platform {

struct ElevationResult {
  bool launched = false;
  int code = 0;  // the system's own result code, for the log
};

ElevationResult LaunchElevated(const std::string& program, const std::string& argument);

}  // namespace kestrune::platform
