#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/transport/sudoku/labels.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/http/message.h"
#include "platform/random.h"

namespace kestrune::sudoku {

std::string NormalizeTunnelMode(std::string_view mode) {
  std::string lowered = ToLower(Trim(mode));
  if (lowered == "stream" || lowered == "poll" || lowered == "ws" || lowered == "auto") {
    return lowered;
  }
  return "legacy";
}

bool IsTunnelPath(std::string_view path) {
  for (const std::string_view known :
       {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update", "/v2/events",
        "/v1/telemetry", "/session", "/stream", "/ws"}) {
    if (path == known) return true;
  }
  return false;
}

std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(root.size()));
}

std::optional<TunnelAuth> TunnelAuth::New(std::string_view key) {
  key = Trim(key);
  if (key.empty()) return std::nullopt;
  TunnelAuth auth;
  const auto digest = crypto::Sha256(AsBytes(std::string(kTunnelTokenLabel) + std::string(key)));
  auth.key_ = crypto::ToSecret(digest);
  return auth;
}

std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method,
                                         std::string_view path, ByteView time) const {
  std::string verb = ToUpper(Trim(method));
  if (verb.empty()) verb = "GET";
  const uint8_t zero = 0;
  const std::string_view trimmed = Trim(path);
  const Bytes mac = crypto::Hmac(
      crypto::Hash::kSha256, key_,
      {AsBytes(mode), {&zero, 1}, AsBytes(verb), {&zero, 1}, AsBytes(trimmed), {&zero, 1}, time});
  std::array<uint8_t, 16> first;
  std::copy_n(mac.begin(), first.size(), first.begin());
  return first;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              uint64_t seconds) const {
  std::array<uint8_t, 24> token;
  StoreBigEndian<int64_t>(token, int64_t(seconds));
  const auto mac = Sign(mode, method, path, ByteView(token).first(8));
  std::copy(mac.begin(), mac.end(), token.begin() + 8);
  return Base64Encode(token, Base64::kRawUrl);
}

bool TunnelAuth::Verify(std::string_view value, std::string_view mode, std::string_view method,
                        std::string_view path, uint64_t now) const {
  value = Trim(value);
  if (value.size() > 7 && ToLower(value.substr(0, 7)) == "bearer ") value = Trim(value.substr(7));
  if (value.empty()) return false;
  const Result<Bytes> token = Base64Decode(value, Base64::kRawUrl);
  if (!token || token->size() != 24) return false;
  // The window is laid around now, as a stranger's time may lie anywhere.
  const int64_t issued = LoadBigEndian<int64_t>(*token);
  const int64_t current = int64_t(now);
  const auto window = int64_t(kWindowSeconds);
  if (issued < current - window || issued > current + window) return false;
  const auto mac = Sign(mode, method, path, ByteView(*token).first(8));
  return crypto::ConstantTimeEqual(mac, ByteView(*token).subspan(8));
}

std::string NewSessionToken() { return Base64Encode(platform::RandomArray<16>(), Base64::kRawUrl); }

std::string AuthorizeBody(std::string_view token, ByteView early) {
  std::string body = "token=" + std::string(token);
  if (!early.empty()) body += "\ned=" + Base64Encode(early, Base64::kRawUrl);
  return body;
}

Result<Authorized> ParseAuthorizeResponse(std::string_view body) {
  body = Trim(body);
  const size_t at = body.find("token=");
  if (at == std::string_view::npos) return Fail("missing token");
  Authorized authorized;
  for (const char c : body.substr(at + 6)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) break;
    authorized.token += c;
  }
  if (authorized.token.empty()) return Fail("empty token");
  for (const std::string_view line : Split(body, "\n")) {
    const std::string_view trimmed = Trim(line);
    if (!trimmed.starts_with("ed=")) continue;
    if (const std::string_view value = Trim(trimmed.substr(3)); !value.empty()) {
      authorized.early =
          TRY(Base64Decode(value, Base64::kRawUrl), "decode early authorize payload failed");
    }
    break;
  }
  return authorized;
}

std::string StatusAnswer(int status, std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  const std::string_view reason = http::StatusText(status);
  if (body.empty()) body = reason;
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, reason, body.size(), body);
}

}  // namespace kestrune::sudoku
