// The folders on the way down from the support folder that the routines of files.h hold, in a
// process of the system's account, one after another (link_free_way.h).
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "platform/windows_text/link_free_way.h"

namespace kestrune::platform {

// The folder held as the entry that it is, a junction or link itself: as long as it is held,
// nobody can move it away, or another entry into its place.
Result<std::unique_ptr<WayEntry>> HoldWayFolder(const std::filesystem::path& folder);

}  // namespace kestrune::platform
