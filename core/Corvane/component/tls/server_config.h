// TLS server settings from the options that every TLS-carrying listener has.
#pragma once

#include <optional>
#include <string>

#include "core/wire/tls/config.h"

namespace kestrune::tls {

struct ServerOptions {
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
};

// With the engine's clock and no ALPN list. None unless both certificate and key are given; asking
// for client certificates then fails with "client-auth requires certificate".
Result<std::optional<ServerConfig>> NewServerConfig(const ServerOptions& options);

}  // namespace kestrune::tls
