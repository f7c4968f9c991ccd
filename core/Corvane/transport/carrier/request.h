// The HTTP/1.1 requests that carriers make up.
#pragma once

#include "base/bytes.h"
#include "core/wire/http/message.h"

namespace kestrune::carrier {

// In the order that servers are used to: Host, User-Agent (some browser's, unless one is given),
// the length of a body, and the rest by name, all in their canonical spelling.
Result<Bytes> FormatRequest(http::RequestHead request, size_t body_size = 0);

}  // namespace kestrune::carrier
