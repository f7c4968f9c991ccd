// The archive of rule sets in the home folder, from which a provider can start before its first
// download.
#pragma once

#include "core/Corvane/component/resource/fetcher.h"

namespace kestrune::rules {

// Reads that member of the archive; null for an empty name.
resource::BundleFile MakeBundleFile(std::string member);

}  // namespace kestrune::rules
