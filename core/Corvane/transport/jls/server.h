// The JLS server, in front of a protocol server. A client that proves one of the users gets the TLS
// connection that carries its protocol; any other is connected to the real site at `dest` with
// everything it has sent, and talks to that site for as long as it likes.
#pragma once

#include <functional>
#include <optional>

#include "core/Corvane/transport/jls/client.h"
#include "core/wire/tls/config.h"

namespace kestrune::jls {

inline constexpr ErrorCode kErrRelayed{"jls: connection relayed to fallback"};

using DialFunc = std::function<Result<StreamPtr>(const Context&, std::string_view address)>;

// Immutable once made; serves all of an inbound's connections at once.
struct ServerConfig {
  tls::ServerConfig tls;
  std::vector<User> users;
  std::string server_name;
  std::string dest;
  uint64_t rate_limit = 0;  // bits per second in each direction of a relayed stranger; 0 is none
  DialFunc dial;
};

// An empty server name is the host of `dest`; no ALPN list offers "h2" and "http/1.1".
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    std::string server_name, std::string dest, std::vector<User> users, uint64_t rate_limit,
    DialFunc dial, std::optional<std::vector<std::string>> alpn);

// The context's deadline bounds the handshake; a stranger's visit ends only with its cancellation,
// and then fails with kErrRelayed. A handshake that fails after the server has spoken cannot be
// relayed: its error is returned. On any failure the caller closes the connection.
Result<StreamPtr> Server(const Context& ctx, StreamPtr conn, const ServerConfig& config);

// The user that a JLS layer under the connection proved; none without one.
std::optional<std::string> UserFromConn(StreamBase& conn);

}  // namespace kestrune::jls
