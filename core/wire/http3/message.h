// Requests and responses as HTTP/3 header sections: pseudo-header fields and the checks that a
// received one is well formed.
#pragma once

#include <string>
#include <vector>

#include "core/wire/http/message.h"
#include "core/wire/http3/qpack.h"

namespace kestrune::http3 {

struct Request {
  http::RequestHead head;  // target is the path, or host:port for a classic CONNECT
  // The :protocol of an extended CONNECT, such as "websocket" or "connect-udp".
  std::string protocol;
  // Some services take an extended CONNECT without offering it in their SETTINGS.
  bool require_extended_connect = true;
};

std::vector<Field> RequestFields(const Request& request);
std::vector<Field> ResponseFields(const http::ResponseHead& head);
// Malformed sections fail with kErrMessage.
Result<Request> ParseRequest(const std::vector<Field>& fields);
Result<http::ResponseHead> ParseResponse(const std::vector<Field>& fields);
// The Content-Length of a head, if it has one; one that is not a number fails with kErrMessage.
Result<std::optional<uint64_t>> ContentLength(const http::Headers& headers);

}  // namespace kestrune::http3
