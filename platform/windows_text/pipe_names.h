// The names of Windows named pipes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

// The full name, R"(\\.\pipe\)" and `name`, of a pipe that `name` may stand for: not empty, no
// backslash, and within the system's length.
Result<std::string> FullPipeName(std::string_view name);

}  // namespace kestrune::platform
