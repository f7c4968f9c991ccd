// A stream that starts like an HTTP/1.1 exchange, or that is the two bodies of an HTTP/2 one. Where
// a setting is a list, each connection picks one item.
#pragma once

#include <map>
#include <vector>

#include "core/runtime/stream.h"

namespace kestrune::carrier {

struct HTTPConfig {
  std::string method;
  std::string host;
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>> headers;
};

// The first write is the body of a request. The head of the answer is skipped, whatever it says.
StreamPtr StreamHTTPConn(StreamPtr conn, const HTTPConfig& config);

struct H2Config {
  std::vector<std::string> hosts;
  std::string path;
};

// The connection serves this one request, and ends with it. A status other than 2xx fails the first
// read.
Result<StreamPtr> StreamH2Conn(StreamPtr conn, const H2Config& config);

}  // namespace kestrune::carrier
