#include "core/Corvane/adapter/outbound/carrier.h"

#include "base/text.h"
#include "core/Corvane/common/convert/disguise.h"
#include "core/Corvane/common/map_hash.h"
#include "core/Corvane/transport/mkcp/dial.h"
#include "core/Corvane/transport/tuic/common/quic.h"

namespace kestrune::outbound {
namespace {

using Network = CarrierStack::Network;

constexpr std::string_view kPlaceholderHost = "www.example.com";
constexpr Duration kXhttpQuicKeepAlive = 10s;
constexpr Duration kXhttpQuicIdleTimeout = 300s;

// The layers in front of TLS, or in its place, that the configuration names.
std::vector<std::string_view> SecurityModes(const carrier::TLSConfig& tls) {
  std::vector<std::string_view> modes;
  if (tls.shadow_tls) modes.push_back("ShadowTLS");
  if (tls.restls) modes.push_back("Restls");
  if (tls.jls) modes.push_back("JLS");
  if (tls.reality) modes.push_back("REALITY");
  if (tls.tlsmirror) modes.push_back("TLSMirror");
  return modes;
}

// `of` names the connections that the settings are for, in the messages, when they aren't the
// proxy's own.
Status CheckSecurityModes(const CarrierOption& option, const carrier::TLSConfig& tls,
                          std::string_view of = "") {
  const std::vector<std::string_view> modes = SecurityModes(tls);
  if (modes.empty()) return {};
  const std::string prefix = of.empty() ? "" : fmt::format("{} ", of);
  if (modes.size() > 1)
    return Fail("{}security modes are mutually exclusive: {}", prefix, Join(modes, ", "));
  if (!option.tls)
    return Fail("{}{} requires TLS", of.empty() ? "" : fmt::format("{}: ", of), modes[0]);
  return {};
}

Result<carrier::TLSConfig> ParseSecurity(const CarrierOption& option) {
  const bool named = !option.servername.empty();
  carrier::TLSConfig tls =
      option.certificates.ToTLSConfig(named ? option.servername : option.server);
  tls.client_fingerprint = option.client_fingerprint;
  tls.next_protos = option.alpn;
  tls.ech = TRY(option.ech_opts.Parse());
  tls.reality = TRY(option.reality_opts.Parse());
  tls.shadow_tls = TRY(option.shadow_tls_opts.Parse());
  tls.jls = TRY(option.jls_opts.Parse());
  tls.restls = TRY(option.restls_opts.Parse(tls.host, option.client_fingerprint));
  return tls;
}

// XHTTP offers one protocol, since the transport speaks only that one.
std::string_view XhttpProtocol(const std::vector<std::string>& alpn) {
  if (alpn.size() == 1 && (alpn[0] == "h3" || alpn[0] == "http/1.1")) return alpn[0];
  return "h2";
}

// The downloads' own server, security and request settings, each the proxy's unless given.
Status SettleXhttpDownload(const CarrierOption& option, CarrierStack& stack) {
  const XHTTPDownloadOptions& settings = *option.xhttp_opts.download_settings;
  if (option.xhttp_opts.mode == "stream-one")
    return Fail("xhttp mode \"stream-one\" cannot be used with download-settings");
  const CarrierOption down = settings.Over(option);
  carrier::TLSConfig tls = TRY(ParseSecurity(down));
  TRY(CheckSecurityModes(down, tls, "xhttp download-settings"));
  tls.next_protos = {std::string(XhttpProtocol(down.alpn))};

  CarrierStack::XhttpRoute route{.server = NetAddr::FromHost(down.server, down.port),
                                 .alpn = down.alpn,
                                 .keep_alive = stack.xhttp_route.keep_alive};
  if (down.tls) route.tls = std::move(tls);
  auto config = std::make_shared<xhttp::Config>(stack.xhttp);
  config->host = settings.host.value_or(option.xhttp_opts.host);
  if (config->host.empty()) config->host = down.servername.empty() ? down.server : down.servername;
  if (settings.path) config->path = *settings.path;
  if (settings.headers) config->headers = *settings.headers;
  if (const auto& reuse = settings.reuse_settings) {
    config->reuse = *reuse;
    if (reuse->h_keep_alive_period != 0)
      route.keep_alive = std::chrono::seconds(reuse->h_keep_alive_period);
  }
  stack.xhttp_download = std::move(route);
  stack.xhttp.download = std::move(config);
  return {};
}

}  // namespace

Result<CarrierStack> CarrierStack::Settle(const CarrierOption& option,
                                          std::optional<tlsmirror::Config> mirror, bool xhttp) {
  const bool named = !option.servername.empty();
  carrier::TLSConfig tls = TRY(ParseSecurity(option));
  tls.tlsmirror = std::move(mirror);
  TRY(CheckSecurityModes(option, tls));

  CarrierStack stack;
  if (option.network == "ws") {
    stack.network = Network::kWebsocket;
    stack.websocket = option.ws_opts.ToConfig(option.server);
    if (!named) tls.host = stack.websocket.HostHeader();
    tls.next_protos = {"http/1.1"};
    tls.for_websocket = true;
  } else if (option.network == "h2") {
    stack.network = Network::kHttp2;
    stack.http2 = {option.h2_opts.host, option.h2_opts.path};
    if (stack.http2.hosts.empty()) stack.http2.hosts.emplace_back(kPlaceholderHost);
    tls.next_protos = {"h2"};
  } else if (option.network == "http") {
    const HTTPOptions& http = option.http_opts;
    stack.network = Network::kHttp;
    stack.http = {http.method, option.server, http.path, http.headers};
  } else if (option.network == "grpc") {
    const GrpcOptions& grpc = option.grpc_opts;
    stack.network = Network::kGrpc;
    stack.grpc = {grpc.service_name,
                  grpc.user_agent,
                  named ? option.servername : JoinHostPort(option.server, option.port),
                  std::chrono::seconds(grpc.ping_interval),
                  {grpc.max_connections, grpc.min_streams, grpc.max_streams}};
    tls.next_protos = {"h2"};
  } else if (option.network == "xhttp" && xhttp) {
    stack.network = Network::kXhttp;
    TRY(xhttp::RefuseMissingSettings(option.xhttp_opts.rest));
    stack.xhttp = option.xhttp_opts;
    if (const auto& reuse = option.xhttp_opts.reuse_settings) {
      stack.xhttp.reuse = *reuse;
      stack.xhttp_route.keep_alive = std::chrono::seconds(reuse->h_keep_alive_period);
    }
    if (stack.xhttp.host.empty()) stack.xhttp.host = named ? option.servername : option.server;
    stack.xhttp_route.server = NetAddr::FromHost(option.server, option.port);
    stack.xhttp_route.alpn = option.alpn;
    tls.next_protos = {std::string(XhttpProtocol(option.alpn))};
    if (option.tls) stack.xhttp_route.tls = tls;
    if (option.xhttp_opts.download_settings) TRY(SettleXhttpDownload(option, stack));
    // Only the settings are checked here: no maker is called.
    const xhttp::TransportMaker none = [] { return xhttp::TransportPtr(); };
    TRY(xhttp::Client::New(stack.xhttp, nullptr, stack.xhttp_download ? none : nullptr,
                           tls.reality.has_value()));
  }
  if (option.tls) stack.tls = std::move(tls);
  return stack;
}

CarriedAdapter::CarriedAdapter(AdapterType type, const ServerOption& option, CarrierStack stack)
    : Base(type, option), stack_(std::move(stack)) {
  if (stack_.network == Network::kXhttp) {
    const auto maker = [this](const CarrierStack::XhttpRoute& route) -> xhttp::TransportMaker {
      return [this, &route] { return NewXhttpTransport(route); };
    };
    // Settle has checked the settings.
    xhttp_client_ =
        *xhttp::Client::New(stack_.xhttp, maker(stack_.xhttp_route),
                            stack_.xhttp_download ? maker(*stack_.xhttp_download) : nullptr,
                            stack_.tls && stack_.tls->reality.has_value());
    return;
  }
  if (stack_.network == Network::kMekya) {
    // The client's polling may outlive the adapter, which a reload lets go of, so its way out
    // holds what it needs rather than the adapter.
    auto dial = [dialer = dialer(), server = server(),
                 tls = stack_.tls](const Context& ctx) -> Result<StreamPtr> {
      StreamPtr conn = TRY(dialer->DialContext(ctx, "tcp", server));
      return tls ? carrier::StreamTLSConn(ctx, std::move(conn), *tls) : conn;
    };
    // The adapter has checked the settings.
    mekya_client_ = *mekya::Client::New(stack_.mekya, std::move(dial));
    return;
  }
  if (stack_.network != Network::kGrpc) return;
  gun_client_ = std::make_unique<gun::Client>(
      stack_.grpc, [this](const Context& ctx) { return DialForGrpc(ctx); });
}

void CarriedAdapter::Close() {
  if (gun_client_) gun_client_->Close();
  if (xhttp_client_) xhttp_client_->Close();
  if (mekya_client_) mekya_client_->Close();
}

// Here and below, a failure drops the only reference to the connection, which releases it.
Result<StreamPtr> CarriedAdapter::DialSecured(const Context& ctx) const {
  StreamPtr conn = TRY(dialer()->DialContext(ctx, "tcp", server()));
  return stack_.tls ? carrier::StreamTLSConn(ctx, std::move(conn), *stack_.tls) : conn;
}

xhttp::TransportPtr CarriedAdapter::NewXhttpTransport(const CarrierStack::XhttpRoute& route) const {
  if (XhttpProtocol(route.alpn) == "h3") {
    return xhttp::NewHttp3Transport(
        [this, &route](const Context& ctx) { return DialXhttpQuic(ctx, route); });
  }
  const auto dial = [this, &route](const Context& ctx, bool) -> Result<StreamPtr> {
    StreamPtr conn = TRY(dialer()->DialContext(ctx, "tcp", route.server));
    return route.tls ? carrier::StreamTLSConn(ctx, std::move(conn), *route.tls) : conn;
  };
  return xhttp::NewTransport(dial, route.alpn);
}

// XHTTP's HTTP/3: QUIC carries its own TLS, so no layer may stand in front of it.
Result<quic::ConnectionPtr> CarriedAdapter::DialXhttpQuic(
    const Context& ctx, const CarrierStack::XhttpRoute& route) const {
  if (!route.tls) return Fail("xhttp HTTP/3 requires TLS");
  if (const auto modes = SecurityModes(*route.tls); !modes.empty())
    return Fail("xhttp HTTP/3 does not support {}", modes[0]);
  tls::ClientConfig tls = TRY(route.tls->ToStdConfig());
  TRY(route.tls->ech.ClientHandle(ctx, tls));
  quic::Config config;
  config.versions = {quic::kVersion1};
  config.max_incoming_streams = 0;  // the server opens no requests of its own
  const Duration keep_alive = route.keep_alive;
  config.keep_alive_period = keep_alive == Duration::zero()  ? kXhttpQuicKeepAlive
                             : keep_alive < Duration::zero() ? Duration::zero()
                                                             : keep_alive;
  config.max_idle_timeout = kXhttpQuicIdleTimeout;
  const std::shared_ptr<tuic::PacketDialer> packets = tuic::PacketDialerOf(dialer());
  return TRY(tuic::DialQuic(ctx, route.server.ToString(), DialOptions(), *packets, tls, config,
                            false))
      .connection;
}

// Each stream is a conversation on a socket of its own, which it closes when it ends.
Result<StreamPtr> CarriedAdapter::DialMkcp(const Context& ctx) const {
  const AddrPort remote = TRY(ResolveServerForUDP(ctx));
  const PacketStreamPtr socket = TRY(dialer()->ListenPacket(ctx, "udp", "", remote));
  Result<mkcp::ConnPtr> dialed = mkcp::Dial(socket, remote, stack_.mkcp);
  if (!dialed) {
    socket->Close();
    return Fail(dialed.error());
  }
  StreamPtr conn = std::move(*dialed);
  return stack_.tls ? carrier::StreamTLSConn(ctx, std::move(conn), *stack_.tls) : conn;
}

Result<StreamPtr> CarriedAdapter::DialForGrpc(const Context& ctx) const {
  const StreamPtr conn = TRY(DialSecured(ctx));
  // REALITY selects no protocol, and the disguises that carry their own records leave TLS behind.
  if (!stack_.tls || stack_.tls->reality || stack_.tls->shadow_tls || stack_.tls->restls ||
      stack_.tls->tlsmirror) {
    return conn;
  }
  const std::string protocol = tls::GetTLSConnectionState(*conn).alpn;
  if (protocol != "h2") return Fail("http2: unexpected ALPN protocol {}, want h2", protocol);
  return conn;
}

Result<StreamPtr> CarriedAdapter::DialCarrier(const Context& ctx) {
  // gRPC and xhttp share connections among streams.
  TRY(CheckDialerLoop(ctx));
  if (gun_client_) return gun_client_->Dial(ctx);
  if (xhttp_client_) return xhttp_client_->Dial(ctx);
  if (mekya_client_) return mekya_client_->Dial(ctx);
  if (stack_.network == Network::kMkcp) return DialMkcp(ctx);
  StreamPtr conn = TRY(DialSecured(ctx));
  switch (stack_.network) {
    case Network::kWebsocket: {
      carrier::WebsocketConfig config = stack_.websocket;
      if (stack_.random_host) config.host = convert::RandHost();
      return carrier::StreamWebsocketConn(ctx, std::move(conn), std::move(config));
    }
    case Network::kHttp2:
      return carrier::StreamH2Conn(std::move(conn), stack_.http2);
    case Network::kHttp:
      return carrier::StreamHTTPConn(std::move(conn), stack_.http);
    default:
      return conn;
  }
}

template <typename Open>
auto CarriedAdapter::OverCarrier(const Context& ctx, Open open) -> decltype(open(nullptr)) {
  const Result<StreamPtr> conn = DialCarrier(ctx);
  if (!conn) return ConnectError(conn.error());
  auto opened = SetupContextForConn(ctx, **conn, [&] { return open(*conn); });
  if (opened) return opened;
  (*conn)->Close();
  return ConnectError(opened.error());
}

Result<ConnPtr> CarriedAdapter::DialContext(const Context& ctx, Metadata& metadata) {
  return NewConn(TRY(OverCarrier(ctx, [&](StreamPtr conn) { return OpenStream(conn, metadata); })));
}

Result<PacketConnPtr> CarriedAdapter::ListenPacketContext(const Context& ctx, Metadata& metadata) {
  TRY(ResolveUDP(ctx, metadata));
  return NewPacketConn(
      TRY(OverCarrier(ctx, [&](StreamPtr conn) { return OpenPackets(conn, metadata); })));
}

std::array<uint8_t, 8> XudpGlobalId(const Metadata& metadata) {
  return metadata.SourceValid() ? GlobalID(metadata.SourceAddress()) : std::array<uint8_t, 8>{};
}

}  // namespace kestrune::outbound
