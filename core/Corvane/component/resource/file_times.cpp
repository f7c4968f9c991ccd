#include "core/Corvane/component/resource/file_times.h"

#include <filesystem>

#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::resource {

Result<std::chrono::system_clock::time_point> ModifiedAt(const std::string& path) {
  std::error_code problem;
  const auto time = RunBlocking(
      [&] { return std::filesystem::last_write_time(platform::PathOfText(path), problem); });
  if (problem) return Fail("stat {}: {}", path, Error::FromSystem(problem));
  return std::chrono::file_clock::to_sys(time);
}

void Touch(const std::string& path) {
  std::error_code ignored;
  RunBlocking([&] {
    std::filesystem::last_write_time(platform::PathOfText(path), std::chrono::file_clock::now(),
                                     ignored);
  });
}

}  // namespace kestrune::resource
