// What crosses the wire in the HTTP tunnel: the token that authorizes each request, the session
// token, the answer that opens a session, and the server's short status answers. The modes are
// "stream" (raw bytes in request and response bodies) and "poll" (lines of base64).
#pragma once

#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::sudoku {

inline constexpr std::string_view kTunnelHeader = "X-Sudoku-Tunnel";
inline constexpr std::string_view kStreamEofTrailer = "X-Sudoku-Stream-EOF";
inline constexpr std::string_view kSessionPath = "/session";
inline constexpr std::string_view kPullPath = "/stream";
inline constexpr std::string_view kPushPath = "/api/v1/upload";

// The Sudoku handshake's hooks, when it rides in the tunnel's first exchange: the client's hello
// goes in the query key "ed" of the opening request, the server's comes back after "ed=" in the
// answer that opens the session, or in the header X-Sudoku-Early of a WebSocket's.
class ClientEarlyHandshake {
 public:
  virtual ~ClientEarlyHandshake() = default;
  virtual ByteView RequestPayload() const = 0;
  // A hello of its own, with a nonce and a key share of its own, for a request that goes after one
  // that carried the last: a server that saw that one would refuse it again as a replay.
  virtual Status Renew() = 0;
  virtual Status HandleResponse(ByteView payload) = 0;
  virtual bool Ready() const = 0;
  virtual Result<StreamPtr> WrapConn(StreamPtr tunnel) = 0;
};

struct PreparedEarlyHandshake {
  Bytes response;
  std::function<Result<StreamPtr>(StreamPtr)> wrap;
  std::string user_hash;
};
using PrepareEarlyHandshake = std::function<Result<PreparedEarlyHandshake>(ByteView payload)>;

inline constexpr std::string_view kEarlyHeader = "X-Sudoku-Early";

// A tunnel whose first exchange carried the handshake, and whose user is therefore known.
class EarlyHandshakeConn final : public StreamWrapper {
 public:
  EarlyHandshakeConn(StreamPtr inner, std::string user_hash)
      : StreamWrapper(std::move(inner)), user_hash_(std::move(user_hash)) {}
  const std::string& user_hash() const { return user_hash_; }
  void Abort() override { inner_->Abort(); }

 private:
  const std::string user_hash_;
};

// "stream", "poll", "ws", "auto", or "legacy" for anything else.
std::string NormalizeTunnelMode(std::string_view mode);
// One of the disguise's request paths, below the root.
bool IsTunnelPath(std::string_view path);
// The path below the root, if it lies there.
std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path);

class TunnelAuth {
 public:
  static constexpr uint64_t kWindowSeconds = 60;

  // None for a blank key: then nothing is signed and nothing checked.
  static std::optional<TunnelAuth> New(std::string_view key);

  // 32 characters of unpadded base64url: the time and a MAC over mode, method, path and time.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    uint64_t seconds) const;
  // Also "Bearer <token>".
  bool Verify(std::string_view value, std::string_view mode, std::string_view method,
              std::string_view path, uint64_t now) const;

 private:
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method,
                               std::string_view path, ByteView time) const;

  crypto::Secret key_;
};

std::string NewSessionToken();

struct Authorized {
  std::string token;
  Bytes early;
};
// "token=..." and maybe "\ned=..." after it.
std::string AuthorizeBody(std::string_view token, ByteView early);
Result<Authorized> ParseAuthorizeResponse(std::string_view body);

// The whole of a short answer, such as a 404.
std::string StatusAnswer(int status, std::string_view text = {});

}  // namespace kestrune::sudoku
