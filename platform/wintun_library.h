// Where the Wintun driver's library must lie: beside the program, and nowhere else, so that no
// other folder on the search path can put a library of that name in its place.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kestrune::platform {

inline constexpr std::string_view kWintunLibrary = "wintun.dll";

// Fails with "wintun.dll not found beside the program" when the folder has no such file.
Result<std::filesystem::path> WintunLibraryPath(const std::filesystem::path& program_folder);

}  // namespace kestrune::platform
