#include "core/Corvane/listener/local/auth_server.h"

#include "core/Corvane/adapter/inbound/access.h"
#include "core/wire/tls/server.h"

namespace kestrune::listener {
namespace {

constexpr Duration kHandshakeTimeout = 30s;

// Empty for a plain port.
using Front = std::function<Result<StreamPtr>(const Context&, StreamPtr)>;

Result<Front> NewFront(const AuthServer& config, Tunnel* tunnel) {
  const tls::ServerOptions& options = config.tls;
  if (config.reality.IsEnabled()) {
    if (!options.certificate.empty()) return Fail("certificate is unavailable in reality");
    if (!tls::NewServerConfig(options)) return Fail("client-auth is unavailable in reality");
    const auto builder = TRY(reality::Build(config.reality, tunnel));
    return [builder](const Context& ctx, StreamPtr conn) { return builder->Handshake(ctx, conn); };
  }
  const std::optional<tls::ServerConfig> settings = TRY(tls::NewServerConfig(options));
  if (!settings) {
    // Half a key pair is a port meant for TLS, which must not open in the clear.
    if (!options.certificate.empty() || !options.private_key.empty()) {
      return Fail("certificate and private-key must be given together");
    }
    return Front();
  }
  return [settings](const Context& ctx, StreamPtr conn) -> Result<StreamPtr> {
    return TRY(tls::Server(ctx, conn, *settings));
  };
}

}  // namespace

std::optional<auth::AuthenticatorPtr> Admit(const auth::AuthStorePtr& store,
                                            const NetAddr& remote) {
  if (store == auth::DefaultAuthStore()) {
    if (!inbound::IsRemoteAddrAllowed(remote)) return std::nullopt;
    if (inbound::SkipAuthRemoteAddr(remote)) return nullptr;
  }
  return store->Authenticator();
}

Result<Server::StreamHandler> Guard(const AuthServer& config, Tunnel* tunnel, ClientHandler serve) {
  const Front front = TRY(NewFront(config, tunnel));
  return [front, store = config.auth_store, serve = std::move(serve)](StreamPtr conn) {
    const auto login = Admit(store, conn->RemoteAddr());
    if (!login) return conn->Close();
    if (front) {
      Result<StreamPtr> secured = front(Context().WithTimeout(kHandshakeTimeout), conn);
      if (!secured) return conn->Close();
      conn = std::move(*secured);
    }
    // Until the client's first byte, which the protocols' own deadlines then take over from.
    conn->SetReadDeadline(After(kHandshakeTimeout));
    serve(NewBufferedConn(std::move(conn)), login->get());
  };
}

}  // namespace kestrune::listener
