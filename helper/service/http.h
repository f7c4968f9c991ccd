// The little of HTTP/1.1 that the helper speaks: one request per connection, with a body of a
// stated length, and one answer that closes it.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "platform/blocking_socket.h"

namespace kestrune::helper {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Refuses what is not such a request, or a head or body that is too long.
Result<HttpRequest> ParseRequest(std::string_view text);
// Reads one request within `limit` in all.
Result<HttpRequest> ReadRequest(platform::BlockingConnection& conn,
                                std::chrono::milliseconds limit);
std::string FormatResponse(const HttpResponse& response);

}  // namespace kestrune::helper
