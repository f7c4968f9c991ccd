// The ShadowTLS server, in front of a protocol server. It relays each client's TLS handshake to a
// real site, authenticates the client in the way of its version, and gives the connection that
// carries the inner protocol. A client that fails is never refused: it is connected to the site as
// it stands, and the call then fails, so that the inbound does not take it for a tunnel.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "core/runtime/stream.h"

namespace kestrune::shadowtls {

inline constexpr ErrorCode kErrRelayed{"shadow-tls: connection relayed to fallback"};

struct User {
  std::string name;
  std::string password;
};

using DialFunc = std::function<Result<StreamPtr>(const Context&, std::string_view address)>;

struct HandshakeConfig {
  std::string server;  // host and port
  DialFunc dial;

  bool complete() const { return !server.empty() && dial != nullptr; }
  Result<StreamPtr> Dial(const Context& ctx) const;
};

// Version 3: whether an SNI is itself the site to shake hands with, on port 443.
enum class WildcardSNI { kOff = 0, kAuthed = 1, kAll = 2 };

// Read-only once made; all of an inbound's connections share it.
struct ServerConfig {
  int version = 0;
  std::string password;     // version 2
  std::vector<User> users;  // version 3
  HandshakeConfig handshake;
  std::map<std::string, HandshakeConfig> handshake_for_server_name;
  bool strict_mode = false;  // version 3: no client is authenticated over a site's TLS 1.2
  WildcardSNI wildcard_sni = WildcardSNI::kOff;
};

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    int version, std::string password, std::vector<User> users, HandshakeConfig handshake,
    std::map<std::string, HandshakeConfig> handshake_for_server_name, bool strict_mode,
    int wildcard_sni);

// The context's deadline bounds the handshake, and its cancellation also a relayed stranger's
// visit. On failure the caller closes the connection.
Result<StreamPtr> Server(const Context& ctx, StreamPtr conn, const ServerConfig* config);

// The version-3 user that authenticated the layer under the connection, if it has a name.
std::optional<std::string> UserFromConn(StreamBase& conn);

// The host name in the SNI of a ClientHello record.
Result<std::string> ExtractServerName(ByteView record);

}  // namespace kestrune::shadowtls
