// A server written as a line of the text dialect: "name = type, server, port, option=value, ...".
#pragma once

#include <optional>
#include <string_view>

#include "base/value.h"

namespace kestrune::app {

// The line's node map, or nothing when it is no server line.
std::optional<ValueMap> parseProxyLine(std::string_view line);

}  // namespace kestrune::app
