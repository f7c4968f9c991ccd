// The names of Windows named pipes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

// The full name, R"(\\.\pipe\)" and `name`, of a pipe that `name` may stand for: not empty, no
// backslash, and within the system's length.
Result<std::string> FullPipeName(std::string_view name);

// Where other systems give a local socket a path, Windows gives a pipe a name: the pipe that
// stands for a path, or the pipe itself for a pipe's name.
Result<std::string> PipeNameForPath(std::string_view path);

}  // namespace kestrune::platform
