// Routes where the system has no policy rules: the prefixes that cover what is routed, less what is
// excluded, so that each can be one route. The whole of a family is split into two halves, which
// win over a default route without replacing it.
#pragma once

#include <vector>

#include "base/address.h"

namespace kestrune::platform {

// `included` empty means the whole of the family of `ipv6`. Prefixes of the other family are
// ignored. The result is ordered and without overlaps.
std::vector<IpPrefix> RoutesFor(const std::vector<IpPrefix>& included,
                                const std::vector<IpPrefix>& excluded, bool ipv6);

}  // namespace kestrune::platform
