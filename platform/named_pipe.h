// Named pipes that other programs of this machine connect to.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// The path of the local channel for a name that begins with kPipePrefix. On Linux that is a socket
// in the user's runtime folder, which nobody else can enter.
Result<std::string> NamedPipePath(std::string_view name);

}  // namespace kestrune::platform
