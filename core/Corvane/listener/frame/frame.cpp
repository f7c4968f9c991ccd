#include "core/Corvane/listener/frame/frame.h"

#include "base/scope_exit.h"
#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/Corvane/transport/carrier/websocket.h"
#include "core/Corvane/transport/gun/gun.h"
#include "core/Corvane/transport/mekya/server.h"
#include "core/Corvane/transport/mkcp/dial.h"
#include "core/Corvane/transport/tlsmirror/conn.h"
#include "core/Corvane/transport/tlsmirror/crypto.h"
#include "core/Corvane/transport/xhttp/server.h"
#include "core/wire/tls/server.h"

namespace kestrune::listener {
namespace {

constexpr Duration kIdleTimeout = 30s;
// mekya's requests wait for the datagrams of their responses.
constexpr Duration kMekyaTimeout = 240s;

// A conversation of a mekya session, which comes from the client of the request that opened it.
class FromClient final : public StreamWrapper {
 public:
  FromClient(StreamPtr inner, mekya::Server::Peer peer)
      : StreamWrapper(std::move(inner)), peer_(std::move(peer)) {}
  NetAddr LocalAddr() const override { return peer_.local; }
  NetAddr RemoteAddr() const override { return peer_.remote; }

 private:
  const mekya::Server::Peer peer_;
};

// `modes` are the TLS-like layers that are on, besides those of `option`.
Status CheckSecurityModes(std::vector<std::string_view> modes, const FrontOption& option) {
  if (option.shadow_tls.enable) modes.push_back("shadow-tls");
  if (option.res_tls.enable) modes.push_back("res-tls");
  if (option.jls_config.enable) modes.push_back("jls");
  if (modes.size() > 1) return Fail("security modes are mutually exclusive: {}", Join(modes, ", "));
  return {};
}

// A front's way to its real site, through the dispatcher like any other connection.
auto InnerDial(Tunnel* tunnel, std::string proxy) {
  return [tunnel, proxy = std::move(proxy)](const Context&,
                                            std::string_view address) -> Result<StreamPtr> {
    if (tunnel == nullptr) return Fail("no tunnel to reach {}", address);
    return inner::HandleTcp(tunnel, address, proxy);
  };
}

shadowtls::HandshakeConfig ShadowTLSHandshake(const ShadowTLSHandshakeOptions& option,
                                              Tunnel* tunnel) {
  return {option.dest, InnerDial(tunnel, option.proxy)};
}

int WildcardMode(std::string_view text) {
  if (text == "all") return 2;
  return text == "authed" ? 1 : 0;
}

}  // namespace

std::optional<std::string> FrontUser(StreamBase& conn) {
  if (std::optional<std::string> user = jls::UserFromConn(conn)) return user;
  return shadowtls::UserFromConn(conn);
}

Status Frame::BuildFronts(const FrontOption& option, Tunnel* tunnel) {
  if (const ShadowTLSFront& front = option.shadow_tls; front.enable) {
    std::vector<shadowtls::User> users;
    for (const ShadowTLSUser& user : front.users) users.push_back({user.name, user.password});
    std::map<std::string, shadowtls::HandshakeConfig> by_name;
    if (front.version > 1) {
      for (const auto& [name, entry] : front.handshake_for_server_name) {
        by_name[name] = ShadowTLSHandshake(entry, tunnel);
      }
    }
    shadow_tls_ = TRY(shadowtls::NewServerConfig(front.version, front.password, std::move(users),
                                                 ShadowTLSHandshake(front.handshake, tunnel),
                                                 std::move(by_name), front.strict_mode,
                                                 WildcardMode(front.wildcard_sni)));
  }
  if (const ResTLSFront& front = option.res_tls; front.enable) {
    const Result<HostPort> split = SplitHostPort(front.dest);
    const std::string site =
        split && !split->port.empty() ? front.dest : JoinHostPort(front.dest, 443);
    Result<restls::ServerOptions> options = [&]() -> Result<restls::ServerOptions> {
      return restls::ServerOptions{
          .dial = [dial = InnerDial(tunnel, front.proxy),
                   site](const Context& ctx) { return dial(ctx, site); },
          .password = front.password,
          .script = TRY(restls::Script::Parse(front.restls_script)),
          .min_record_len = front.min_record_len > 0 ? size_t(front.min_record_len) : 15};
    }();
    restls_ = std::make_shared<const Result<restls::ServerOptions>>(std::move(options));
  }
  if (const JLSFront& front = option.jls_config; front.enable) {
    std::vector<jls::User> users;
    for (const JLSUser& user : front.users) users.push_back({user.username, user.password});
    jls_ = TRY(jls::NewServerConfig(front.sni, front.dest, std::move(users), front.rate_limit,
                                    InnerDial(tunnel, front.proxy),
                                    front.alpn.empty() ? std::nullopt : std::optional(front.alpn)));
  }
  return {};
}

Result<Frame> Frame::New(const FrontOption& option, Tunnel* tunnel, Decoder decode) {
  TRY(CheckSecurityModes({}, option));
  Frame frame(std::move(decode));
  TRY(frame.BuildFronts(option, tunnel));
  return frame;
}

Result<Frame> Frame::New(const TransportOption& option, Tunnel* tunnel, Decoder decode,
                         const TLSMirrorFront* mirror) {
  if (option.certificate.empty() != option.private_key.empty()) {
    return Fail("certificate and private-key must be given together");
  }
  Frame frame(std::move(decode));
  frame.tls_ =
      TRY(tls::NewServerConfig({option.certificate, option.private_key, option.client_auth_type,
                                option.client_auth_cert, option.ech_key}));
  std::vector<std::string_view> modes;
  if (frame.tls_) modes.push_back("certificate");
  if (option.reality_config.IsEnabled()) modes.push_back("reality");
  if (mirror != nullptr && mirror->IsEnabled()) modes.push_back("tlsmirror");
  TRY(CheckSecurityModes(std::move(modes), option));
  if (mirror != nullptr && mirror->IsEnabled()) {
    // A key that cannot serve anybody is refused now, not found out one connection at a time.
    TRY(tlsmirror::DecodePrimaryKey(mirror->primary_key));
    frame.mirror_ = std::make_shared<const Mirror>(
        Mirror{{.primary_key = mirror->primary_key,
                .explicit_nonce_cipher_suites = mirror->explicit_nonce_ciphersuites,
                .defer_instance_derived_write = mirror->defer_instance_derived_write_time,
                .transport_layer_padding = mirror->transport_layer_padding,
                .connection_enrolment = mirror->connection_enrolment,
                .sequence_watermarking_enabled = mirror->sequence_watermarking_enabled},
               mirror->dest,
               mirror->proxy,
               tunnel});
  }
  if (option.reality_config.IsEnabled()) {
    frame.reality_ = TRY(reality::Build(option.reality_config, tunnel));
  }
  TRY(frame.BuildFronts(option, tunnel));

  if (!option.grpc_service_name.empty()) {
    frame.grpc_path_ = gun::ServiceNameToPath(option.grpc_service_name);
    if (frame.tls_) frame.tls_->alpn.push_back("h2");
  }
  if (!option.ws_path.empty()) {
    if (!option.ws_path.starts_with('/')) return Fail("ws-path must begin with a slash");
    frame.ws_path_ = option.ws_path;
    if (frame.tls_) frame.tls_->alpn.push_back("http/1.1");
  }
  return frame;
}

Status Frame::AddXhttp(const xhttp::Config& config) {
  const auto serve = [decode = decode_, timeout = handshake_timeout_](StreamPtr conn) {
    const ScopeExit close([&] { conn->Close(); });
    conn->SetDeadline(After(timeout));
    const Result<Session> session = decode(conn);
    if (!session) return;
    conn->SetDeadline(kNoDeadline);
    (*session)();
  };
  xhttp_ = std::make_shared<const http::Handler>(TRY(
      xhttp::NewServerHandler(config, serve, nullptr, xhttp::kBodyTimeout, closing_->context())));
  xhttp_path_ = config.NormalizedPath();
  if (tls_) {
    std::vector<std::string>& alpn = tls_->alpn;
    if (std::find(alpn.begin(), alpn.end(), "http/1.1") == alpn.end())
      alpn.insert(alpn.begin(), "http/1.1");
    if (std::find(alpn.begin(), alpn.end(), "h2") == alpn.end()) alpn.insert(alpn.begin(), "h2");
  }
  return {};
}

Server::StreamHandler Frame::Handler() const {
  return [frame = std::make_shared<const Frame>(*this)](StreamPtr conn) {
    if (!frame->Serve(conn)) conn->Close();
  };
}

void Frame::EndWith(Server& server) const {
  server.OnClose([closing = closing_] { closing->Cancel(); });
  for (const std::function<void()>& function : on_close_) server.OnClose(function);
}

void Frame::OverMekya(const mekya::Config& config) {
  mekya_ = config;
  if (!tls_) return;
  std::vector<std::string>& alpn = tls_->alpn;
  if (std::find(alpn.begin(), alpn.end(), "http/1.1") == alpn.end())
    alpn.insert(alpn.begin(), "http/1.1");
  if (std::find(alpn.begin(), alpn.end(), "h2") == alpn.end()) alpn.insert(alpn.begin(), "h2");
}

Result<MultiAddrListenerPtr> Frame::Open(const Site& site, std::string config) const {
  const auto bind = [&, handler = Handler()](Server& server) -> Status {
    EndWith(server);
    for (const std::string_view address : site.Addresses()) {
      if (mekya_) {
        const auto frame = std::make_shared<const Frame>(*this);
        const auto carrier = std::make_shared<mekya::Server>(*mekya_);
        server.OnClose([carrier] { carrier->Close(); });
        TRY(server.ServeAccepted(TRY(mkcp::Listener::Listen(carrier->packets(), mekya_->kcp)),
                                 [frame, carrier](StreamPtr conn) {
                                   mekya::Server::Peer peer = carrier->PeerOf(conn->RemoteAddr());
                                   (void)frame->ServeProtocol(std::make_shared<FromClient>(
                                       std::move(conn), std::move(peer)));
                                 }));
        TRY(server.ServeStreams(site.listen_config, address, [frame, carrier](StreamPtr conn) {
          const Context handshake =
              frame->closing_->context().WithTimeout(frame->handshake_timeout_);
          const Result<StreamPtr> secured = frame->Secure(handshake, conn);
          if (!secured) return conn->Close();
          http::ServeConn({}, *secured,
                          [carrier](http::Exchange& exchange) { carrier->Serve(exchange); },
                          {.head_timeout = kMekyaTimeout, .idle_timeout = kMekyaTimeout});
        }));
        continue;
      }
      if (!mkcp_) {
        TRY(server.ServeStreams(site.listen_config, address, handler));
        continue;
      }
      const PacketStreamPtr socket = TRY(server.OpenPackets(
          site.listen_config, address, /*reuse_address=*/false, /*answering=*/true));
      TRY(server.ServeAccepted(TRY(mkcp::Listener::Listen(socket, *mkcp_)), handler));
    }
    return {};
  };
  return Server::Open(bind, std::move(config));
}

Result<StreamPtr> Frame::Secure(const Context& handshake, StreamPtr conn) const {
  if (shadow_tls_) conn = TRY(shadowtls::Server(handshake, conn, shadow_tls_.get()));
  if (jls_) conn = TRY(jls::Server(handshake, conn, *jls_));
  if (restls_) conn = TRY(ServeRestls(handshake, conn));
  if (mirror_) conn = TRY(ServeMirror(conn));
  if (reality_) conn = TRY(reality_->Handshake(handshake, conn));
  if (tls_) conn = TRY(tls::Server(handshake, conn, *tls_));
  return conn;
}

Status Frame::Serve(StreamPtr conn) const {
  const Context handshake = closing_->context().WithTimeout(handshake_timeout_);
  conn = TRY(Secure(handshake, std::move(conn)));
  if (ws_path_.empty() && grpc_path_.empty() && !xhttp_) return ServeProtocol(conn);
  http::ServeConn({}, conn,
                  [this](http::Exchange& exchange) {
                    const std::string_view target = exchange.request().target;
                    if (xhttp_ && target.substr(0, target.find('?')).starts_with(xhttp_path_))
                      return (*xhttp_)(exchange);
                    (void)ServeRequest(exchange);
                  },
                  {.head_timeout = handshake_timeout_,
                   .idle_timeout = kIdleTimeout,
                   .accepting = closing_->context()});
  return {};
}

Result<StreamPtr> Frame::ServeRestls(const Context& handshake, StreamPtr conn) const {
  const restls::ServerOptions& options = TRY(*restls_);
  const restls::Admission admission = TRY(restls::Server(handshake, std::move(conn), options));
  if (admission.conn) return admission.conn;
  TRY(RelayContext(closing_->context(), *admission.stranger, *admission.site));
  return Fail(restls::kErrRelayed);
}

// Nobody but our client speaks up in a way that ends the relay, so no deadline bounds it.
Result<StreamPtr> Frame::ServeMirror(StreamPtr conn) const {
  const StreamPtr target =
      TRY(InnerDial(mirror_->tunnel, mirror_->proxy)(Context(), mirror_->dest));
  const Result<StreamPtr> hidden =
      tlsmirror::ServeConnReady(closing_->context(), std::move(conn), target, mirror_->config);
  if (!hidden) target->Close();
  return hidden;
}

bool Frame::IsWebsocketRoute(const http::RequestHead& request) const {
  const Result<Url> url = Url::Parse(request.target);
  if (!url || ws_path_.empty()) return false;
  return ws_path_.ends_with('/') ? url->Path().starts_with(ws_path_) : url->Path() == ws_path_;
}

Status Frame::ServeRequest(http::Exchange& exchange) const {
  const http::RequestHead& request = exchange.request();
  if (!grpc_path_.empty() && gun::IsCall(request, grpc_path_)) {
    if (http::Http2StreamPtr call = exchange.TakeHttp2Stream()) {
      return ServeProtocol(TRY(gun::Accept(std::move(call))));
    }
  }
  // A stranger who asks again and again and reads none of the answers would hold the connection
  // for good once they filled what the system keeps for him, and one who gives no window for them
  // over HTTP/2 would hold each of his requests.
  const auto refuse = [&](int status, std::string_view text) {
    return exchange.RespondText(status, text, After(handshake_timeout_));
  };
  if (!IsWebsocketRoute(request)) return refuse(404, "404 page not found");
  // Over HTTP/2 there is no connection to take over, and the route is refused as well.
  const Result<StreamPtr> conn = exchange.TakeOver();
  if (!conn) return refuse(500, conn.error().text());
  (*conn)->SetDeadline(After(handshake_timeout_));
  return ServeProtocol(TRY(carrier::StreamUpgradedWebsocketConn(*conn, request)));
}

Status Frame::ServeProtocol(const StreamPtr& conn) const {
  const ScopeExit close([&] { conn->Close(); });
  conn->SetDeadline(After(handshake_timeout_));
  const Session session = TRY(decode_(conn));
  conn->SetDeadline(kNoDeadline);
  session();
  return {};
}

}  // namespace kestrune::listener
