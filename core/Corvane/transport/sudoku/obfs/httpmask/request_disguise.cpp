#include "core/Corvane/transport/sudoku/obfs/httpmask/request_disguise.h"

#include "base/address.h"
#include "base/encoding.h"
#include "base/text.h"
#include "platform/random.h"

namespace kestrune::sudoku {
namespace {

constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Mobile Safari/537.36",
};
constexpr std::string_view kAcceptTypes[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::string_view kAcceptLanguages[] = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::string_view kAcceptEncodings[] = {"gzip, deflate, br", "gzip, deflate",
                                                 "br, gzip, deflate"};
constexpr std::string_view kRequestPaths[] = {
    "/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",     "/stream",     "/ws"};
constexpr std::string_view kContentTypes[] = {"application/octet-stream", "application/x-protobuf",
                                              "application/json"};
constexpr std::string_view kMethods[] = {"POST ",   "GET ",     "HEAD ", "PUT ",
                                         "DELETE ", "OPTIONS ", "PATCH "};

template <size_t N>
std::string_view Pick(const std::string_view (&table)[N]) {
  return table[platform::RandomBelow(N)];
}

std::string_view HostWithoutPort(std::string_view host) {
  const Result<HostPort> split = SplitHostPort(host);
  if (split && !split->host.empty()) return host.substr(host.find(split->host), split->host.size());
  return host;
}

void AppendCommonHeaders(std::string& out, std::string_view host) {
  const auto [agent, accept, language, encoding] = PickBrowserHeaders();
  fmt::format_to(std::back_inserter(out),
                 "Host: {}\r\nUser-Agent: {}\r\nAccept: {}\r\nAccept-Language: {}\r\n"
                 "Accept-Encoding: {}\r\nConnection: keep-alive\r\n"
                 "Cache-Control: no-cache\r\nPragma: no-cache\r\n",
                 host, agent, accept, language, encoding);
}

}  // namespace

BrowserHeaders PickBrowserHeaders() {
  BrowserHeaders headers;
  headers.user_agent = Pick(kUserAgents);
  headers.accept = Pick(kAcceptTypes);
  headers.language = Pick(kAcceptLanguages);
  headers.encoding = Pick(kAcceptEncodings);
  return headers;
}

bool LooksLikeHTTPRequestStart(ByteView first) {
  if (first.size() != 4) return false;
  for (const std::string_view start : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (AsText(first) == start) return true;
  }
  return false;
}

Status WriteRandomRequestHeader(Stream& conn, std::string_view host, std::string_view path_root) {
  const std::string path = JoinPathRoot(NormalizePathRoot(path_root), Pick(kRequestPaths));
  const std::string_view content_type = Pick(kContentTypes);
  std::string out;
  out.reserve(1024);
  if (platform::RandomBelow(10) >= 2) {
    const uint64_t length = 4096 + platform::RandomBelow(10485760 - 4096 + 1);
    fmt::format_to(std::back_inserter(out), "POST {} HTTP/1.1\r\n", path);
    AppendCommonHeaders(out, host);
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\nContent-Length: {}", content_type,
                   length);
    if (platform::RandomBelow(2) == 0) out += "\r\nX-Requested-With: XMLHttpRequest";
    if (platform::RandomBelow(3) == 0) {
      fmt::format_to(std::back_inserter(out), "\r\nReferer: https://{}/", HostWithoutPort(host));
    }
    out += "\r\n\r\n";
  } else {
    std::array<uint8_t, 16> key;
    for (uint8_t& byte : key) byte = uint8_t(platform::RandomBelow(256));
    fmt::format_to(std::back_inserter(out), "GET {} HTTP/1.1\r\n", path);
    AppendCommonHeaders(out, host);
    fmt::format_to(std::back_inserter(out),
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: {}\r\nOrigin: https://{}\r\n\r\n",
                   Base64Encode(key), HostWithoutPort(host));
  }
  return conn.Write(AsBytes(out));
}

Status ConsumeHeader(BufferedConn& reader, Bytes& consumed) {
  bool first = true;
  while (true) {
    const size_t room = kMaxDisguiseHeader - std::min(consumed.size(), kMaxDisguiseHeader);
    if (room == 0) return Fail("http header too large");
    const Result<std::string_view> line = reader.PeekUntil("\n", room);
    if (!line) {
      if (line.error().Is(kErrBufferFull)) return Fail("http header too large");
      return Fail(line.error());
    }
    const std::string text(*line);
    consumed.insert(consumed.end(), text.begin(), text.end());
    reader.Discard(text.size());
    if (first) {
      first = false;
      bool known = false;
      for (const std::string_view method : kMethods) known |= text.starts_with(method);
      if (!known) return Fail("invalid method or garbage: {}", Trim(text));
      continue;
    }
    if (text == "\r\n" || text == "\n") return {};
  }
}

std::string NormalizePathRoot(std::string_view root) {
  root = Trim(Trim(root), "/");
  if (root.empty()) return {};
  for (const char c : root) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return {};
  }
  return "/" + std::string(root);
}

std::string JoinPathRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  if (path.empty()) return std::string(root);
  return std::string(root) + (path.starts_with('/') ? "" : "/") + std::string(path);
}

}  // namespace kestrune::sudoku
