// Reads a zip or a gzipped tar archive that is in memory. Names and sizes are a stranger's: nothing
// here touches a file, and what is unpacked is bounded while it is read.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace kestrune::archive {

enum class Format { kUnknown, kZip, kTarGz };

// By the first bytes.
Format Detect(std::string_view data);
std::string_view ToString(Format format);

struct Entry {
  enum class Kind { kFile, kFolder, kOther };

  std::string name;
  Kind kind = Kind::kOther;
  std::filesystem::perms permissions{};
  std::string content;
};

// Visits the entries in their order, until the visitor gives false. It fails once their contents
// come to more than `limit` bytes; every entry counts as at least 4 KiB.
Status ForEachEntry(std::string_view data, size_t limit,
                    const std::function<Result<bool>(Entry&)>& visit);

}  // namespace kestrune::archive
