#include "core/Corvane/adapter/outbound/trusttunnel.h"

#include "core/Corvane/common/net/wrappers.h"
#include "core/Corvane/transport/trusttunnel/client.h"

namespace kestrune::outbound {
namespace {

class TrustTunnel final : public Base {
 public:
  TrustTunnel(const ServerOption& server, const TrustTunnelOption& option)
      : Base(AdapterType::kTrustTunnel, server), option_(option) {}

  Status Init(carrier::TLSConfig tls) {
    const std::weak_ptr<Base> weak = weak_from_this();
    pool_ = TRY(trusttunnel::PoolClient::New({
        .dialer = dialer(),
        .dial_options =
            [weak] {
              const std::shared_ptr<Base> self = weak.lock();
              return self ? static_cast<TrustTunnel&>(*self).DialOptions() : dialer::Options();
            },
        .server = Addr(),
        .username = option_.username,
        .password = option_.password,
        .tls = std::make_shared<carrier::TLSConfig>(std::move(tls)),
        .quic = option_.quic,
        .congestion_controller = option_.congestion_controller,
        .cwnd = option_.cwnd,
        .bbr_profile = option_.bbr_profile,
        .health_check = option_.health_check,
        .max_connections = option_.max_connections,
        .min_streams = option_.min_streams,
        .max_streams = option_.max_streams,
    }));
    return {};
  }

  bool SupportUOT() override { return true; }

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.dialer_proxy = option_.dialer_proxy;
    return info;
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    return NewConn(TRY(pool_->Dial(ctx, metadata.RemoteAddress())));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(NewThreadSafePacketConn(TRY(pool_->ListenPacket(ctx))));
  }

  void Close() override { pool_->Close(); }

 private:
  const TrustTunnelOption option_;
  trusttunnel::PoolClientPtr pool_;
};

}  // namespace

void TrustTunnelOption::Describe(FieldTable<TrustTunnelOption>& field) {
  field.Base<ServerOption>();
  field.Base<CertificateOptions>();
  field("username", &TrustTunnelOption::username);
  field("password", &TrustTunnelOption::password, kSecret);
  field("alpn", &TrustTunnelOption::alpn);
  field("sni", &TrustTunnelOption::sni);
  field("ech-opts", &TrustTunnelOption::ech_opts);
  field("client-fingerprint", &TrustTunnelOption::client_fingerprint);
  field("health-check", &TrustTunnelOption::health_check);
  field("quic", &TrustTunnelOption::quic);
  field("congestion-controller", &TrustTunnelOption::congestion_controller);
  field("cwnd", &TrustTunnelOption::cwnd);
  field("bbr-profile", &TrustTunnelOption::bbr_profile);
  field("max-connections", &TrustTunnelOption::max_connections);
  field("min-streams", &TrustTunnelOption::min_streams);
  field("max-streams", &TrustTunnelOption::max_streams);
}

Result<BasePtr> NewTrustTunnel(const TrustTunnelOption& option) {
  carrier::TLSConfig tls = option.ToTLSConfig(option.sni.empty() ? option.server : option.sni);
  tls.next_protos = option.alpn;
  tls.client_fingerprint = option.client_fingerprint;
  tls.ech = TRY(option.ech_opts.Parse());
  const auto adapter = std::make_shared<TrustTunnel>(option, option);
  TRY(adapter->Init(std::move(tls)));
  return adapter;
}

}  // namespace kestrune::outbound
