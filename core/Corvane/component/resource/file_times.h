// A local copy's modification time says when its content was last known to be current.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace kestrune::resource {

// These run on the blocking pool, and wait for it.
Result<std::chrono::system_clock::time_point> ModifiedAt(const std::string& path);
// A failure is ignored.
void Touch(const std::string& path);

}  // namespace kestrune::resource
