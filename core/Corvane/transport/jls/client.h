// The JLS client: TLS 1.3 in which the client proves a user's name and password in its hello's
// random and the server proves them back in its own. Then the TLS connection is the tunnel and the
// server's certificate, a throw-away one, is never looked at. A server that cannot prove itself is
// some real site: the client checks its certificate as any browser would, asks it for one page, and
// fails.
#pragma once

#include <optional>

#include "core/runtime/stream.h"

namespace kestrune::jls {

inline constexpr ErrorCode kErrAuthenticationFailed{"tls: jls authentication failed"};

struct User {
  std::string username;
  std::string password;
};

struct Config {
  User user;
};

struct ClientConfig {
  Config config;
  std::string server_name;  // sent, and what a real site's certificate must be for
  // Absent offers "h2" and "http/1.1" and leaves a browser's hello as it is. Present, even empty,
  // it takes the place of the browser's list.
  std::optional<std::vector<std::string>> alpn;
  // The browser whose hello to send; empty or unknown sends our own.
  std::string client_fingerprint;
};

Result<ClientConfig> NewClientConfig(std::string server_name, std::string username,
                                     std::string password,
                                     std::optional<std::vector<std::string>> alpn);

// The context bounds the handshake. On an early failure the caller closes the connection; after an
// unproved server it is closed already.
Result<StreamPtr> NewClient(const Context& ctx, StreamPtr conn, const ClientConfig& config);

}  // namespace kestrune::jls
