/*
 * Connects to a Shadowsocks server over TCP or a kcptun session, passes the connection through an
 * optional plugin, and lets the cipher method wrap the result and name the destination. Datagrams
 * go either as real UDP under the cipher or, when UDP over TCP is in use, inside a stream dialled
 * in the same way. The factory checks cipher, plugin and protocol version before an adapter
 * exists, so a bad configuration fails there and not at the first dial.
 */
#include "core/Corvane/adapter/outbound/shadowsocks.h"

#include "core/Corvane/adapter/outbound/shadowsocks_plugin.h"
#include "core/Corvane/transport/kcptun/client.h"
#include "core/Corvane/transport/shadowsocks/method.h"
#include "core/Corvane/transport/uot/uot.h"

namespace kestrune::outbound {
namespace {

class ShadowSocks final : public Base {
 public:
  ShadowSocks(const ShadowSocksOption& option, shadowsocks::MethodPtr method, Plugin plugin,
              kcptun::ClientPtr kcptun)
      : Base(AdapterType::kShadowsocks, option),
        method_(std::move(method)),
        plugin_(std::move(plugin)),
        kcptun_(std::move(kcptun)),
        // Over kcptun there is no other way for datagrams.
        uot_version_(option.udp_over_tcp || kcptun_ ? std::max(option.udp_over_tcp_version, 1)
                                                    : 0) {}

  bool SupportUOT() override { return uot_version_ != 0; }

  void Close() override {
    if (kcptun_) kcptun_->Close();
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    return NewConn(TRY(DialStream(ctx, metadata.Destination())));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    if (uot_version_ == 0) {
      // The server's address is resolved before the socket is opened, since both the dialer and
      // the cipher layer need it.
      const AddrPort remote = TRY(ResolveServerForUDP(ctx));
      const PacketStreamPtr socket = TRY(dialer()->ListenPacket(ctx, "udp", "", remote));
      return NewPacketConn(TRY(method_->DialPacketConn(socket, remote)));
    }
    // The stream is opened to a destination that stands for the protocol version, not to the real
    // target.
    const StreamPtr stream = TRY(DialStream(ctx, uot::RequestDestination(uot_version_)));
    // Version 1 is given no target here, while version 2 takes the one that ResolveUDP has settled
    // above.
    if (uot_version_ == 1) return NewPacketConn(uot::NewLegacyConn(stream));
    return NewPacketConn(TRY(uot::Dial(stream, metadata.AddrPort())));
  }

 private:
  Result<StreamPtr> DialStream(const Context& ctx, const NetAddr& destination) const {
    Result<StreamPtr> conn =
        kcptun_ ? kcptun_->OpenStream(ctx, [this](const Context& ctx) { return ListenForKcp(ctx); })
                : dialer()->DialContext(ctx, "tcp", server());
    // Runs only on a connection that succeeded. A failure of the plugin then leaves through the
    // same ConnectError as a failed connect.
    if (conn && plugin_) conn = plugin_(ctx, *conn);
    if (!conn) return ConnectError(conn.error());
    const StreamPtr stream = TRY(method_->DialConn(*conn, destination));
    // The request waits for the first data only where the plugin's own handshake does, or where
    // the plugin is one whose handshake should not be followed by a pause.
    if (!plugin_.early && !NeedHandshake(**conn)) {
      // The empty write sends the request without waiting for payload, and the context bounds it.
      TRY(SetupContextForConn(ctx, *stream, [&] { return stream->Write({}); }));
    }
    return stream;
  }

  // A socket for a new kcptun session, through the dialer like any other.
  Result<kcptun::Dialed> ListenForKcp(const Context& ctx) const {
    const AddrPort remote = TRY(ResolveServerForUDP(ctx));
    return kcptun::Dialed{TRY(dialer()->ListenPacket(ctx, "udp", "", remote)), remote};
  }

  const shadowsocks::MethodPtr method_;
  const Plugin plugin_;
  const kcptun::ClientPtr kcptun_;
  const int uot_version_;  // 0 sends real datagrams
};

}  // namespace

void ShadowSocksOption::Describe(FieldTable<ShadowSocksOption>& field) {
  field.Base<ServerOption>();
  field("password", &ShadowSocksOption::password, kRequired | kSecret);
  field("cipher", &ShadowSocksOption::cipher, kRequired);
  field("plugin", &ShadowSocksOption::plugin);
  field("plugin-opts", &ShadowSocksOption::plugin_opts, kSecret);
  field("udp-over-tcp", &ShadowSocksOption::udp_over_tcp);
  field("udp-over-tcp-version", &ShadowSocksOption::udp_over_tcp_version);
  field("client-fingerprint", &ShadowSocksOption::client_fingerprint);
}

Result<BasePtr> NewShadowSocks(const ShadowSocksOption& option) {
  const std::string label = "ss " + JoinHostPort(option.server, option.port);
  shadowsocks::MethodPtr method =
      TRY(shadowsocks::NewMethod(option.cipher, option.password),
          fmt::format("{} cipher: {} initialize error", label, option.cipher));
  // Missing options become a null value, which the decoders of the plugins then receive.
  const Value plugin_options = option.plugin_opts ? Value(*option.plugin_opts) : Value();
  kcptun::ClientPtr kcptun;
  // Stays an empty plugin, and no failure, on the kcptun path, so the check further down passes.
  Result<Plugin> plugin = Plugin();
  if (option.plugin == "kcptun") {
    // The lambda catches what TRY returns, so that a decoding failure and a failed client get the
    // same label.
    Result<kcptun::ClientPtr> client = [&]() -> Result<kcptun::ClientPtr> {
      kcptun::Config config;
      TRY(Decode(plugin_options, config, kObfsDecoder));
      return kcptun::Client::New(std::move(config));
    }();
    if (!client) return Fail("{} initialize kcptun-plugin error: {}", label, client.error());
    kcptun = std::move(*client);
  } else {
    plugin = NewPlugin(option.plugin, plugin_options, option.port, option.client_fingerprint);
  }
  if (!plugin) return Fail("{} {}", label, plugin.error());
  // Checked even when UDP over TCP is off, so a version of 3 is refused in either case.
  if (option.udp_over_tcp_version < 0 || option.udp_over_tcp_version > 2) {
    return Fail("{} unknown udp over tcp protocol version: {}", label, option.udp_over_tcp_version);
  }
  return std::make_shared<ShadowSocks>(option, std::move(method), std::move(*plugin),
                                       std::move(kcptun));
}

}  // namespace kestrune::outbound
