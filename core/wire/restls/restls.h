// RESTLS: a proxy server that looks exactly like a real TLS site, because the handshake is the
// site's own, relayed. The client hides a tag bound to its key shares in its hello's session id;
// the server proves itself by XORing a value into the site's first encrypted record, which only our
// client knows to undo. Then both leave TLS behind and speak records of their own that carry the
// inner protocol's bytes, authenticated but not encrypted, at lengths that a script gives.
//
// With a TLS 1.2 site the client cannot know the curve before the site names it, so its hello
// carries a key for each curve and a tag of each; resumed TLS 1.2 sessions are not ours.
#pragma once

#include <functional>

#include "core/runtime/buffered_conn.h"
#include "core/runtime/context.h"
#include "core/runtime/stream.h"
#include "core/wire/restls/script.h"
#include "core/wire/tls/config.h"

namespace kestrune::restls {

inline constexpr ErrorCode kErrNotAuthenticated{"restls: server did not authenticate"};
inline constexpr ErrorCode kErrRelayed{"restls: connection relayed to the real server"};

enum class VersionHint { kTls12, kTls13 };
// "tls12" or "tls13", in any letter case.
Result<VersionHint> ParseVersionHint(std::string_view text);

struct ClientOptions {
  // Its server name is the site's, its fingerprint the browser whose hello to send.
  tls::ClientConfig tls;
  std::string password;
  VersionHint version = VersionHint::kTls13;
  Script script;
};

// The context bounds the handshake. On failure the caller closes the stream.
Result<StreamPtr> Client(const Context& ctx, StreamPtr stream, const ClientOptions& options);

using DialFunc = std::function<Result<StreamPtr>(const Context&)>;

struct ServerOptions {
  DialFunc dial;  // to the real site
  std::string password;
  Script script;
  size_t min_record_len = 15;
};

// Either our client's connection, or a stranger's and the site's, which the caller relays as they
// stand: each already has its peer's bytes up to where checking stopped, and holds the rest.
struct Admission {
  StreamPtr conn;
  BufferedConnPtr stranger;
  BufferedConnPtr site;
};

// The context bounds the handshake. On failure the caller closes the stream.
Result<Admission> Server(const Context& ctx, StreamPtr stream, const ServerOptions& options);

}  // namespace kestrune::restls
