// Turns a subscription of share links into the mappings that a `proxies` list would hold.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace kestrune::convert {

// The body has a link on each line, and may as a whole be Base64. A line that is no usable link is
// passed over; it is an error only if all are. The mappings' names differ from one another.
Result<ValueList> ConvertsV2Ray(std::string_view body);

}  // namespace kestrune::convert
