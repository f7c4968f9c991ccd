// The shell that the HTTP, SOCKS and mixed ports share: who may connect, who must log in, and the
// TLS or REALITY in front of the protocol.
#pragma once

#include "core/Corvane/component/auth/auth.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/listener/base/server.h"
#include "core/Corvane/listener/reality/reality.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::listener {

struct AuthServer {
  // With the default store, the LAN lists and the skip-auth prefixes apply too.
  auth::AuthStorePtr auth_store = auth::DefaultAuthStore();
  tls::ServerOptions tls;
  reality::Config reality;
};

// Nothing for an address that may not connect; otherwise the login that it must pass, or null.
std::optional<auth::AuthenticatorPtr> Admit(const auth::AuthStorePtr& store, const NetAddr& remote);

// Owns the connection. It runs in that connection's task.
using ClientHandler = std::function<void(BufferedConnPtr, const auth::Authenticator*)>;

Result<Server::StreamHandler> Guard(const AuthServer& config, Tunnel* tunnel, ClientHandler serve);

}  // namespace kestrune::listener
