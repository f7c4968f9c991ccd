// The walk behind RemoveAll, with the attributes of each entry taken through a function, so that a
// test may make a folder look like the reparse point that a junction is, or act at the moment that
// the walk looks at an entry.
#pragma once

#include "platform/windows/system_headers.h"

#include <filesystem>
#include <functional>

#include "base/result.h"

namespace kestrune::platform {

// Given an entry and the attributes that the system gives for it, the attributes to act on.
using EntryAttributes = std::function<DWORD(const std::filesystem::path&, DWORD)>;

Status RemoveTree(const std::filesystem::path& path, const EntryAttributes& attributes_of);

}  // namespace kestrune::platform
