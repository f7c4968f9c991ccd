// The HTTP/1.1 requests that carriers make up.
#pragma once

#include "base/bytes.h"
#include "core/wire/http/message.h"

namespace kestrune::carrier {

// A name like those of content delivery networks, and the name of some browser.
std::string RandHost();
std::string RandUserAgent();

// In the order that servers are used to: Host, User-Agent (some browser's, unless one is given),
// the length of a body, and the rest by name, all in their canonical spelling.
Result<Bytes> FormatRequest(http::RequestHead request, size_t body_size = 0);

}  // namespace kestrune::carrier
