// Random header values that make a proxy's HTTP request look like a browser's. Any task may call.
#pragma once

#include <string>

namespace kestrune::convert {

std::string RandUserAgent();

// A name like those of a content delivery network's hosts, for a Host header. It is never looked
// up.
std::string RandHost();

}  // namespace kestrune::convert
