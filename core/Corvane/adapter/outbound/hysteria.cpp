#include "core/Corvane/adapter/outbound/hysteria.h"

#include "base/encoding.h"
#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/transport/hysteria/congestion/brutal.h"
#include "core/Corvane/transport/hysteria/core/client.h"

namespace kestrune::outbound {
namespace {

class Hysteria;

// What the client uses of the adapter when it connects: the server's address, and sockets from the
// adapter's dialer, so that `dialer-proxy` and `interface-name` hold.
class HyDialer final : public hysteria::PacketDialer {
 public:
  HyDialer(DialerPtr dialer, DNSPrefer prefer) : dialer_(std::move(dialer)), prefer_(prefer) {}

  Result<AddrPort> RemoteAddr(const Context& ctx, std::string_view address) override {
    const HostPort split = TRY(SplitHostPort(address));
    const uint16_t port = TRY(ParsePort(split.port));
    const IpAddr ip =
        TRY(ResolveIPWithResolver(ctx, split.host, prefer_, resolver::ProxyServerHostResolver()));
    return AddrPort{ip.Unmap(), port};
  }
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, const AddrPort& remote) override {
    return dialer_->ListenPacket(ctx, "udp", "", remote);
  }

 private:
  const DialerPtr dialer_;
  const DNSPrefer prefer_;
};

class Hysteria final : public Base {
 public:
  Hysteria(const ServerOption& server, hysteria::ClientOptions client)
      : Base(AdapterType::kHysteria, server),
        client_(std::make_unique<hysteria::Client>(std::move(client))) {}

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    std::string host = metadata.host;
    if (host.empty()) host = metadata.dst_ip.IsValid() ? metadata.dst_ip.ToString() : "<nil>";
    return NewConn(TRY(client_->DialTCP(ctx, host, metadata.dst_port, Dialer())));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(TRY(client_->DialUDP(ctx, Dialer())));
  }

  void Close() override { (void)client_->Close(); }

 private:
  std::shared_ptr<hysteria::PacketDialer> Dialer() const {
    return std::make_shared<HyDialer>(dialer(), prefer());
  }

  const std::unique_ptr<hysteria::Client> client_;
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t send = StringToBps(up);
  if (send == 0) return Fail("invaild upload speed: {}", up);
  uint64_t receive = StringToBps(down);
  if (receive == 0) return Fail("invaild download speed: {}", down);
  // A speed below zero is none, as it has no rate to give.
  if (up_speed > 0) send = static_cast<uint64_t>(up_speed) * 125'000;
  if (down_speed > 0) receive = static_cast<uint64_t>(down_speed) * 125'000;
  return std::pair{send, receive};
}

void HysteriaOption::Describe(FieldTable<HysteriaOption>& field) {
  field.Base<BasicOption>();
  field.Base<CertificateOptions>();
  field("server", &HysteriaOption::server, kRequired);
  field("port", &HysteriaOption::port);
  field("ports", &HysteriaOption::ports);
  field("protocol", &HysteriaOption::protocol);
  field("obfs-protocol", &HysteriaOption::obfs_protocol);
  field("up", &HysteriaOption::up, kRequired);
  field("up-speed", &HysteriaOption::up_speed);
  field("down", &HysteriaOption::down, kRequired);
  field("down-speed", &HysteriaOption::down_speed);
  field("auth", &HysteriaOption::auth, kSecret);
  field("auth-str", &HysteriaOption::auth_str, kSecret);
  field("obfs", &HysteriaOption::obfs, kSecret);
  field("sni", &HysteriaOption::sni);
  field("ech-opts", &HysteriaOption::ech_opts);
  field("alpn", &HysteriaOption::alpn);
  field("recv-window-conn", &HysteriaOption::recv_window_conn);
  field("recv-window", &HysteriaOption::recv_window);
  field("disable-mtu-discovery", &HysteriaOption::disable_mtu_discovery);
  field("fast-open", &HysteriaOption::fast_open);
  field("hop-interval", &HysteriaOption::hop_interval);
}

Result<BasePtr> NewHysteria(const HysteriaOption& option) {
  ServerOption server;
  static_cast<BasicOption&>(server) = option;
  server.server = option.server;
  server.port = option.port;
  server.udp = true;
  server.tfo = option.fast_open;
  server.mptcp = false;

  hysteria::ClientOptions client;
  client.server_addr = JoinHostPort(option.server, option.port);

  tls::ClientConfig base_tls;
  base_tls.server_name = option.sni.empty() ? option.server : option.sni;
  base_tls.insecure_skip_verify = option.skip_cert_verify;
  base_tls.min_version = tls::kVersionTls13;
  base_tls.alpn = option.alpn.empty() ? std::vector<std::string>{"hysteria"} : option.alpn;
  client.tls = TRY(ca::GetTLSConfig({.tls_config = base_tls,
                                     .fingerprint = option.fingerprint,
                                     .name_cert_verify = option.name_cert_verify,
                                     .certificate = option.certificate,
                                     .private_key = option.private_key}));
  const ech::Config ech = TRY(option.ech_opts.Parse());
  client.prepare_tls = [ech](const Context& ctx, tls::ClientConfig& tls) {
    return ech.ClientHandle(ctx, tls);
  };

  quic::Config& quic = client.quic;
  if (option.recv_window_conn == 0) {
    quic.initial_stream_window = 1'572'864;
    quic.max_stream_window = 15'728'640;
  } else {
    quic.initial_stream_window = quic.max_stream_window =
        static_cast<uint64_t>(option.recv_window_conn);
  }
  if (option.recv_window == 0) {
    quic.initial_connection_window = 6'710'886;
    quic.max_connection_window = 67'108'864;
  } else {
    quic.initial_connection_window = quic.max_connection_window =
        static_cast<uint64_t>(option.recv_window);
  }
  quic.keep_alive_period = std::chrono::seconds(10);
  quic.mtu_discovery = !option.disable_mtu_discovery;
  quic.datagrams = true;

  client.protocol = !option.obfs_protocol.empty() ? option.obfs_protocol
                    : !option.protocol.empty()    ? option.protocol
                                                  : "udp";
  // No interval, or one below zero, that would move without pause: every 10 s.
  client.hop_interval = std::chrono::seconds(option.hop_interval <= 0 ? 10 : option.hop_interval);
  if (!option.auth.empty()) {
    client.auth = TRY(Base64Decode(option.auth));
  } else {
    client.auth = ToBytes(option.auth_str);
  }
  if (!option.obfs.empty()) {
    client.obfuscator = std::make_shared<hysteria::XPlusObfuscator>(ToBytes(option.obfs));
  }
  std::tie(client.send_bps, client.recv_bps) = TRY(option.Speed());
  client.server_ports = option.ports;
  client.congestion_factory = [](uint64_t rate) {
    return hysteria::congestion::NewBrutalSender(rate);
  };
  client.fast_open = option.fast_open;
  return std::make_shared<Hysteria>(server, std::move(client));
}

}  // namespace kestrune::outbound
