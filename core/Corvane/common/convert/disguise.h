// Random header values that make a proxy's HTTP request look like a browser's. Any task may call.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::convert {

std::string RandUserAgent();
// One of the agents that RandUserAgent draws from, the same one for the same seed, so that a proxy
// read from the same link again is the same proxy.
std::string UserAgentFor(std::string_view seed);

// A name like those of a content delivery network's hosts, for a Host header. It is never looked
// up.
std::string RandHost();

}  // namespace kestrune::convert
