// What the engine calls itself.
#pragma once

#include <string_view>

namespace kestrune {

inline constexpr std::string_view kEngineName = "corvane";
inline constexpr std::string_view kEngineVersion = "1.10.0";

}  // namespace kestrune
