#include "core/Corvane/adapter/outbound/hysteria2.h"

#include "base/clock.h"
#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/common/ranges.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/hysteria/conns/hop_packet_stream.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/hysteria2/client.h"
#include "core/Corvane/transport/hysteria2/settings.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::outbound {
namespace {

using hysteria::ObfuscatorPtr;

// The engine dialer's sockets, each under the obfuscator when there is one.
class ObfsPacketDialer final : public tuic::PacketDialer {
 public:
  ObfsPacketDialer(DialerPtr dialer, ObfuscatorPtr obfs)
      : dialer_(std::move(dialer)), obfs_(std::move(obfs)) {}
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view address, const AddrPort& remote) override {
    PacketStreamPtr socket = TRY(dialer_->ListenPacket(ctx, network, address, remote));
    if (!obfs_) return socket;
    return std::make_shared<hysteria::ObfsPacketStream>(std::move(socket), obfs_);
  }

 private:
  const DialerPtr dialer_;
  const ObfuscatorPtr obfs_;
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(const ServerOption& server, const Hysteria2Option& option)
      : Base(AdapterType::kHysteria2, server), option_(option) {}

  Status Init(ech::Config ech, tls::ClientConfig tls, ObfuscatorPtr obfs,
              std::vector<uint16_t> ports, Duration min_hop, Duration max_hop) {
    quic::Config quic = TRY(option_.QuicConfig());
    hysteria2::ClientOptions client;
    client.password = option_.password;
    client.send_bps = StringToBps(option_.up);
    client.recv_bps = StringToBps(option_.down);
    client.udp_mtu = option_.UdpMtu();
    client.set_congestion = [cwnd = option_.cwnd,
                             profile = option_.bbr_profile](quic::Connection& connection) {
      tuic::SetCongestionController(connection, "bbr", cwnd, profile);
    };
    const std::weak_ptr<Base> weak = weak_from_this();
    client.dial = [weak, ech = std::move(ech), tls = std::move(tls), obfs = std::move(obfs),
                   ports = std::move(ports), min_hop, max_hop,
                   config = std::move(quic)](const Context& ctx) -> Result<quic::ConnectionPtr> {
      const auto self = std::static_pointer_cast<Hysteria2>(weak.lock());
      if (!self) return Fail(hysteria2::kErrClientClosed);
      tls::ClientConfig handshake = tls;
      TRY(ech.ClientHandle(ctx, handshake));
      if (ports.empty()) {
        ObfsPacketDialer packets(self->dialer(), obfs);
        const tuic::QuicDial dialed = TRY(tuic::DialQuic(ctx, self->Addr(), self->DialOptions(),
                                                         packets, handshake, config, false));
        return dialed.connection;
      }
      return self->DialHopping(ctx, handshake, config, obfs, ports, min_hop, max_hop);
    };
    client_ = hysteria2::Client::New(std::move(client));
    return {};
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    return NewConn(TRY(client_->DialConn(ctx, metadata.RemoteAddress())));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(TRY(client_->ListenPacket(ctx)));
  }

  void Close() override { client_->Close("proxy removed"); }

 private:
  // The server's address is resolved once; every socket of the hopping one reaches its ports.
  Result<quic::ConnectionPtr> DialHopping(const Context& ctx, const tls::ClientConfig& tls,
                                          const quic::Config& config, const ObfuscatorPtr& obfs,
                                          const std::vector<uint16_t>& ports, Duration min_hop,
                                          Duration max_hop) {
    const AddrPort server = TRY(ResolveServerForUDP(ctx));
    const DialerPtr dialer = this->dialer();
    hysteria::HopOptions hop{.server = server.addr,
                             .ports = ports,
                             .min_interval = min_hop,
                             .max_interval = max_hop,
                             .open = [dialer, server](const Context& ctx) {
                               return dialer->ListenPacket(ctx, "udp", "", server);
                             }};
    const auto hopping = TRY(hysteria::HopPacketStream::New(ctx, std::move(hop)));
    PacketStreamPtr packets = hopping;
    if (obfs) packets = std::make_shared<hysteria::ObfsPacketStream>(packets, obfs);
    Result<quic::ConnectionPtr> connection =
        quic::Dial(ctx, packets, AddrPort{server.addr, ports.front()}, tls, config);
    if (!connection) {
      packets->Close();
    } else {
      hopping->StartHopping(*connection);
    }
    return connection;
  }

  const Hysteria2Option option_;
  hysteria2::ClientPtr client_;
};

}  // namespace

void Hysteria2RealmOption::Describe(FieldTable<Hysteria2RealmOption>& field) {
  field.Base<CertificateOptions>();
  field("enable", &Hysteria2RealmOption::enable);
  field("server-url", &Hysteria2RealmOption::server_url);
  field("token", &Hysteria2RealmOption::token, kSecret);
  field("realm-id", &Hysteria2RealmOption::realm_id);
  field("stun-servers", &Hysteria2RealmOption::stun_servers);
  field("sni", &Hysteria2RealmOption::sni);
  field("alpn", &Hysteria2RealmOption::alpn);
}

void Hysteria2Option::Describe(FieldTable<Hysteria2Option>& field) {
  field.Base<BasicOption>();
  field.Base<CertificateOptions>();
  field.Base<hysteria2::TransportOption>();
  field("server", &Hysteria2Option::server, kRequired);
  field("port", &Hysteria2Option::port);
  field("ports", &Hysteria2Option::ports);
  field("hop-interval", &Hysteria2Option::hop_interval);
  field("up", &Hysteria2Option::up);
  field("down", &Hysteria2Option::down);
  field("password", &Hysteria2Option::password, kSecret);
  field("sni", &Hysteria2Option::sni);
  field("ech-opts", &Hysteria2Option::ech_opts);
  field("alpn", &Hysteria2Option::alpn);
  field("realm-opts", &Hysteria2Option::realm_opts);
}

Result<BasePtr> NewHysteria2(const Hysteria2Option& option) {
  ServerOption server;
  static_cast<BasicOption&>(server) = option;
  server.server = option.server;
  server.port = option.port;
  server.udp = true;
  server.tfo = false;
  server.mptcp = false;

  hysteria::ObfuscatorPtr obfs = TRY(option.Obfuscator());

  tls::ClientConfig base_tls;
  base_tls.server_name = option.sni.empty() ? option.server : option.sni;
  base_tls.insecure_skip_verify = option.skip_cert_verify;
  base_tls.min_version = tls::kVersionTls13;
  base_tls.alpn = option.alpn.empty() ? std::vector<std::string>{"h3"} : option.alpn;
  tls::ClientConfig tls = TRY(ca::GetTLSConfig({.tls_config = base_tls,
                                                .fingerprint = option.fingerprint,
                                                .name_cert_verify = option.name_cert_verify,
                                                .certificate = option.certificate,
                                                .private_key = option.private_key}));
  ech::Config ech = TRY(option.ech_opts.Parse());

  std::vector<uint16_t> ports;
  if (!option.ports.empty()) {
    const IntRanges<uint16_t> ranges = TRY(NewUnsignedRanges<uint16_t>(option.ports));
    ranges.Range([&](uint16_t port) {
      ports.push_back(port);
      return true;
    });
  }
  Duration min_hop{};
  Duration max_hop{};
  if (!ports.empty()) {
    const Range<uint64_t> interval = TRY(NewUnsignedRange<uint64_t>(option.hop_interval));
    const uint64_t low = interval.Start() == 0 ? 30 : std::max<uint64_t>(interval.Start(), 5);
    // Held within the longest time a setting can name: in nanoseconds, more seconds than that
    // would wrap round below zero, and the timer would move without pause.
    const auto seconds = [](uint64_t count) {
      return FromSeconds(static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)));
    };
    min_hop = seconds(low);
    max_hop = seconds(std::max(interval.End(), low));
  }
  if (option.port == 0 && ports.empty()) return Fail("invalid port");
  // The rendezvous needs address discovery and hole punching that nothing here speaks.
  if (option.realm_opts.enable) return Fail("realm-opts is not supported");

  const auto adapter = std::make_shared<Hysteria2>(server, option);
  TRY(adapter->Init(std::move(ech), std::move(tls), std::move(obfs), std::move(ports), min_hop,
                    max_hop));
  return adapter;
}

}  // namespace kestrune::outbound
