// Calls back once a file has been created, replaced or written and has then been quiet for 100 ms.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace kestrune::resource {

// Watching ends when this is released. A call that has begun runs on, in a task of its own, so the
// function must own what it touches.
using FileWatcher = std::shared_ptr<void>;

// The file's folder must exist.
Result<FileWatcher> WatchFile(const std::string& path, std::function<void()> on_change);

}  // namespace kestrune::resource
