// Replaces the core's own program with a published build. Any task may call; updates take turns.
//
// Beside each package a release publishes "<package>.sig": the Ed25519 signature, in Base64, of the
// package's file name, a line feed and the package. The name ties it to one version and platform.
#pragma once

#include <filesystem>
#include <string>

#include "base/build_settings.h"
#include "base/result.h"

namespace kestrune::updater {

struct ReleaseSource {
  std::string host{build::kCoreReleaseHost};
  std::string signing_key{build::kSigningKey};
};

// `channel` is "alpha", "release", or anything else for that of this build. Without `force` the
// running version is not installed again. A failure leaves the program as it was; a success leaves
// the old one in "corvane-backup" beside it.
Status UpdateCore(const std::filesystem::path& program, std::string_view channel, bool force,
                  const ReleaseSource& source = {});

}  // namespace kestrune::updater
