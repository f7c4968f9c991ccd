// Credentials at rest, readable only by the current user. Any thread may call these; they block.
// `folder` is the app's support folder, where a system without a store of its own keeps the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

// A printable text that stands for `secret`. The empty text stays empty.
Result<std::string> ProtectSecret(const std::filesystem::path& folder, std::string_view secret);

// The reverse. A text that was never protected comes back as it is.
Result<std::string> RevealSecret(const std::filesystem::path& folder, std::string_view stored);

}  // namespace kestrune::platform
