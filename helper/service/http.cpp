#include "helper/service/http.h"

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::helper {
namespace {

constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxBody = 65536;

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    default:
      return "Internal Server Error";
  }
}

// The body's length from the head; none when it gives none.
Result<size_t> BodyLength(std::string_view head) {
  for (const std::string_view line : Split(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ToLower(Trim(line.substr(0, colon))) != "content-length") continue;
    const size_t length = TRY(ParseInt<size_t>(Trim(line.substr(colon + 1))));
    if (length > kMaxBody) return Fail("request body too long");
    return length;
  }
  return size_t{0};
}

}  // namespace

Result<HttpRequest> ParseRequest(std::string_view text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return Fail("incomplete request");
  const std::string_view head = text.substr(0, end);
  const std::vector<std::string_view> words = Split(head.substr(0, head.find("\r\n")), " ");
  if (words.size() != 3 || !words[2].starts_with("HTTP/1.")) return Fail("malformed request line");
  HttpRequest request{.method = std::string(words[0])};
  const std::string_view target = words[1];
  const size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    for (const std::string_view pair : Split(target.substr(question + 1), "&")) {
      const size_t equals = pair.find('=');
      const std::string key = TRY(PercentDecode(pair.substr(0, equals)));
      request.query[key] = equals == std::string_view::npos
                               ? std::string()
                               : TRY(PercentDecode(pair.substr(equals + 1)));
    }
  }
  const size_t length = TRY(BodyLength(head));
  if (text.size() - end - 4 < length) return Fail("incomplete request");
  request.body = std::string(text.substr(end + 4, length));
  return request;
}

Result<HttpRequest> ReadRequest(platform::BlockingConnection& conn,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  uint8_t buffer[4096];
  while (true) {
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t length = TRY(BodyLength(std::string_view(text).substr(0, end)));
      if (text.size() >= end + 4 + length) return ParseRequest(text);
    } else if (text.size() > kMaxHead) {
      return Fail("request head too long");
    }
    // One budget for the whole request, so that a caller that trickles cannot hold the service.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(kErrTimeout);
    const size_t count = TRY(conn.Read(buffer, left));
    if (count == 0) return Fail("request ended early");
    text.append(reinterpret_cast<const char*>(buffer), count);
  }
}

std::string FormatResponse(const HttpResponse& response) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "x-kestrune-helper-protocol: 6\r\nConnection: close\r\n\r\n{}",
      response.status, Reason(response.status), response.content_type, response.body.size(),
      response.body);
}

}  // namespace kestrune::helper
