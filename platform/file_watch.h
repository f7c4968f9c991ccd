// Notices when a file is created, replaced or written.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"

namespace kestrune::platform {

// Once this is destroyed, its function is not running and never will.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
};

// The file's folder must exist. The function runs on a thread that all watches share, perhaps many
// times for one change: it must be short, and must not start or end a watch.
Result<std::unique_ptr<FileWatch>> WatchFile(const std::filesystem::path& path,
                                             std::function<void()> on_change);

}  // namespace kestrune::platform
