// Everything between a protocol server's socket and its protocol: TLS, REALITY, or a front that
// only looks like TLS (ShadowTLS, JLS), then WebSocket or gRPC, and a deadline by which a stranger
// must have become a user. It never changes once it
// serves.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/jls/server.h"
#include "core/Corvane/transport/mekya/config.h"
#include "core/Corvane/transport/mkcp/config.h"
#include "core/Corvane/transport/shadowtls/server.h"
#include "core/Corvane/transport/tlsmirror/config.h"
#include "core/Corvane/transport/xhttp/config.h"
#include "core/wire/http/server.h"
#include "core/wire/restls/restls.h"
#include "core/wire/tls/config.h"

namespace kestrune::listener {

// A protocol's side of one connection. It authenticates the client and reads the request, and gives
// the rest of the work, which then runs without a deadline. A failure closes the connection in
// silence.
using Session = std::function<void()>;
using Decoder = std::function<Result<Session>(StreamPtr conn)>;

// The user that a front proved on the connection: JLS's, else ShadowTLS's.
std::optional<std::string> FrontUser(StreamBase& conn);

class Frame {
 public:
  // With no layers but the fronts. `tunnel` is how a front reaches its real site.
  static Result<Frame> New(const FrontOption& option, Tunnel* tunnel, Decoder decode);
  // `mirror` is offered by VMess alone.
  static Result<Frame> New(const TransportOption& option, Tunnel* tunnel, Decoder decode,
                           const TLSMirrorFront* mirror = nullptr);

  // Serves XHTTP under its path, before WebSocket and gRPC. VLESS alone offers it.
  Status AddXhttp(const xhttp::Config& config);

  bool IsEncrypted() const { return tls_ || reality_ || shadow_tls_ || jls_ || restls_ || mirror_; }
  void SetHandshakeTimeout(Duration timeout) { handshake_timeout_ = timeout; }
  // Streams come as mKCP conversations on a UDP socket at each address, not over TCP.
  void OverMkcp(const mkcp::Config& config) { mkcp_ = config; }
  // Streams come as mKCP conversations in the HTTP requests that each socket takes, past the
  // fronts, and TLS offers both versions of HTTP.
  void OverMekya(const mekya::Config& config);

  // For an accepted connection, which it serves to its end and closes.
  Server::StreamHandler Handler() const;
  // Has the server's Close end the handshakes under way, and with them the visits of strangers to
  // the real site, which nothing else ends. Open does this itself.
  void EndWith(Server& server) const;
  // For whatever else must end with that server, such as the protocol's handler.
  void OnClose(std::function<void()> function) { on_close_.push_back(std::move(function)); }
  // A running server with a socket on each of the site's addresses. `config` is as for
  // Server::Open.
  Result<MultiAddrListenerPtr> Open(const Site& site, std::string config = {}) const;

 private:
  explicit Frame(Decoder decode) : decode_(std::move(decode)) {}

  Status BuildFronts(const FrontOption& option, Tunnel* tunnel);

  Status Serve(StreamPtr conn) const;
  // Through the fronts and TLS.
  Result<StreamPtr> Secure(const Context& handshake, StreamPtr conn) const;
  Result<StreamPtr> ServeRestls(const Context& handshake, StreamPtr conn) const;
  Result<StreamPtr> ServeMirror(StreamPtr conn) const;
  Status ServeRequest(http::Exchange& exchange) const;
  Status ServeProtocol(const StreamPtr& conn) const;
  bool IsWebsocketRoute(const http::RequestHead& request) const;

  Decoder decode_;
  std::optional<tls::ServerConfig> tls_;
  std::shared_ptr<const reality::Builder> reality_;
  std::shared_ptr<const shadowtls::ServerConfig> shadow_tls_;
  std::shared_ptr<const jls::ServerConfig> jls_;
  // The script is checked by the handshakes, which a bad one fails.
  std::shared_ptr<const Result<restls::ServerOptions>> restls_;
  struct Mirror {
    tlsmirror::Config config;
    std::string dest;
    std::string proxy;
    Tunnel* tunnel;
  };
  std::shared_ptr<const Mirror> mirror_;
  std::string ws_path_;
  std::string grpc_path_;
  std::shared_ptr<const http::Handler> xhttp_;
  std::string xhttp_path_;
  std::optional<mkcp::Config> mkcp_;
  std::optional<mekya::Config> mekya_;
  Duration handshake_timeout_ = 15s;
  // Shared by the copies that serve, and cancelled as their server closes.
  std::shared_ptr<CancelSource> closing_ = std::make_shared<CancelSource>();
  std::vector<std::function<void()>> on_close_;
};

}  // namespace kestrune::listener
