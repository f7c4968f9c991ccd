/*
 * Accepts only a regular file directly inside the given folder, without loading it.
 */
#include "platform/wintun_library.h"

namespace kestrune::platform {

Result<std::filesystem::path> WintunLibraryPath(const std::filesystem::path& program_folder) {
  const std::filesystem::path path = program_folder / kWintunLibrary;
  // Taking an error code makes a failed lookup return false instead of throwing, so it too ends as
  // "not found".
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return Fail("wintun.dll not found beside the program");
  }
  return path;
}

}  // namespace kestrune::platform
