#include <fmt/chrono.h>

#include "base/encoding.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/wire/framing/preamble.h"
#include "core/wire/http/head_text.h"
#include "platform/random.h"

namespace kestrune::obfs {
namespace {

using platform::RandomBelow;

std::string RandomKey() { return Base64Encode(platform::RandomArray<16>(), Base64::kUrl); }

Result<Bytes> MakeResponse(size_t) {
  // One server does not change its version between connections.
  static const std::string kServer = fmt::format("nginx/1.{}.{}", RandomBelow(11), RandomBelow(12));
  return ToBytes(
      fmt::format("HTTP/1.1 101 Switching Protocols\r\nServer: {}\r\n"
                  "Date: {:%a, %d %b %Y %H:%M:%S %Z}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                  kServer, fmt::localtime(std::time(nullptr)), RandomKey()));
}

// The body is simply the first bytes of the stream.
Result<size_t> PeekRequest(BufferedConn& in) {
  const std::string_view text = TRY(http::PeekHeadText(in));
  const http::RequestHead request = TRY(http::ParseRequestHead(text));
  if (request.method != "GET" || request.headers.Get("Connection") != "Upgrade") {
    return Fail(kErrEof);
  }
  return text.size();
}

}  // namespace

StreamPtr NewHTTPObfs(StreamPtr conn, std::string_view host, uint16_t port) {
  const std::string authority = port == 80 ? std::string(host) : fmt::format("{}:{}", host, port);
  const auto make_request = [authority](size_t body_size) {
    return http::Serialize(http::RequestHead{
        .host = authority,
        .headers = {{"User-Agent", fmt::format("curl/7.{}.{}", RandomBelow(54), RandomBelow(2))},
                    {"Content-Length", std::to_string(body_size)},
                    {"Connection", "Upgrade"},
                    {"Sec-Websocket-Key", RandomKey()},
                    {"Upgrade", "websocket"}}});
  };
  return WithPreamble(std::move(conn), {make_request, http::PeekHeadSize});
}

StreamPtr NewHTTPObfsServer(StreamPtr conn) {
  return WithPreamble(std::move(conn), {MakeResponse, PeekRequest});
}

}  // namespace kestrune::obfs
