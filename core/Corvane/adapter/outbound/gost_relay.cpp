#include "core/Corvane/adapter/outbound/gost_relay.h"

#include "core/Corvane/transport/gost/relay.h"

namespace kestrune::outbound {
namespace {

class GostRelay final : public Base {
 public:
  explicit GostRelay(const GostRelayOption& option)
      : Base(AdapterType::kGostRelay, option),
        mux_(option.mux),
        relay_(gost::NewRelayDialer(dialer(), RelayOptionOf(option))) {}

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    Result<StreamPtr> conn = relay_->DialContext(ctx, "tcp", metadata.Destination());
    if (!conn) return ConnectError(conn.error());
    return NewConn(std::move(*conn));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const AddrPort target = metadata.AddrPort();
    Result<PacketStreamPtr> packets = relay_->ListenPacket(ctx, "udp", "", target);
    if (!packets) return Fail("{} udp connect error: {}", Addr(), packets.error());
    return NewPacketConn(std::move(*packets));
  }

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.smux = mux_;
    return info;
  }

 private:
  static gost::RelayOption RelayOptionOf(const GostRelayOption& option) {
    carrier::TLSConfig tls = option.certificates.ToTLSConfig("");
    tls.client_fingerprint = option.client_fingerprint;
    return {.server = option.server,
            .port = option.port,
            .forward = option.forward,
            .tls = option.tls,
            .mux = option.mux,
            .sni = option.sni,
            .username = option.username,
            .password = option.password,
            .tls_config = std::move(tls)};
  }

  const bool mux_;
  const DialerPtr relay_;
};

}  // namespace

void GostRelayOption::Describe(FieldTable<GostRelayOption>& field) {
  field.Base<ServerOption>();
  field("forward", &GostRelayOption::forward);
  field("tls", &GostRelayOption::tls);
  field("mux", &GostRelayOption::mux);
  field("sni", &GostRelayOption::sni);
  field("username", &GostRelayOption::username);
  field("password", &GostRelayOption::password, kSecret);
  field.Embed(&GostRelayOption::certificates);
  field("client-fingerprint", &GostRelayOption::client_fingerprint);
}

Result<BasePtr> NewGostRelay(const GostRelayOption& option) {
  if (option.server.empty() || option.port == 0) {
    return Fail("gost-relay {} requires a valid server and port", option.name);
  }
  return std::make_shared<GostRelay>(option);
}

}  // namespace kestrune::outbound
