#include "core/Corvane/listener/hysteria2/server.h"

#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/listener/hysteria2/masquerade.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/hysteria2/server.h"
#include "core/Corvane/transport/hysteria2/settings.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::listener {
namespace {

class Replies final : public WriteBacker {
 public:
  explicit Replies(std::function<Status(ByteView, const NetAddr&)> reply)
      : reply_(std::move(reply)) {}
  Status WriteBack(ByteView payload, const NetAddr& from) override { return reply_(payload, from); }

 private:
  const std::function<Status(ByteView, const NetAddr&)> reply_;
};

// Every socket's QUIC listener and the task that serves it.
class QuicServer final : public MultiAddrListener {
 public:
  explicit QuicServer(std::string config) : config_(std::move(config)) {}
  ~QuicServer() override { Close(); }

  void Add(quic::ListenerPtr listener, std::shared_ptr<const hysteria2::ServerOptions> options) {
    addrs_.push_back(listener->LocalAddr());
    listeners_.push_back(listener);
    tasks_.Spawn([listener, options,
                  ctx = tasks_.context()] { hysteria2::ServeListener(*listener, *options, ctx); },
                 Placement::kNextLoop);
  }

  std::vector<NetAddr> AddrList() const override { return addrs_; }
  std::string Config() const override { return config_; }
  void Close() override {
    for (const quic::ListenerPtr& listener : std::exchange(listeners_, {})) listener->Close();
    tasks_.Cancel();
  }

 private:
  const std::string config_;
  std::vector<NetAddr> addrs_;
  std::vector<quic::ListenerPtr> listeners_;
  TaskGroup tasks_;
};

Result<tls::ServerConfig> ServerTLS(const Hysteria2Option& option) {
  if (option.certificate.empty() != option.private_key.empty()) {
    return Fail("certificate and private-key must be given together");
  }
  std::optional<tls::ServerConfig> config =
      TRY(tls::NewServerConfig({option.certificate, option.private_key, option.client_auth_type,
                                option.client_auth_cert, option.ech_key}));
  if (!config) {
    // Without a key pair of its own the server shows a fresh self-signed one; it then checks
    // no client certificates, so asking for that is an error rather than a silent no.
    if (!option.client_auth_type.empty() || !option.client_auth_cert.empty()) {
      return Fail("client-auth requires certificate");
    }
    config.emplace();
    config->certificate = TRY(ca::NewTLSKeyPairLoader("", ""));
  }
  config->min_version = tls::kVersionTls13;
  config->alpn = option.alpn.empty() ? std::vector<std::string>{"h3"} : option.alpn;
  return *std::move(config);
}

Result<quic::Config> QuicConfig(const Hysteria2Option& option) {
  quic::Config config = TRY(option.QuicConfig());
  config.max_incoming_streams = quic::kMaxStreamLimit;
  config.assumed_peer_datagram_frame_size = hysteria2::kAssumedClientDatagramFrameSize;
  std::vector<std::string> secrets = {option.private_key, option.obfs_password};
  for (const auto& [name, password] : option.users) secrets.push_back(password);
  config.static_key = quic::StaticKeyFrom(secrets);
  return config;
}

Result<MultiAddrListenerPtr> Open(const Hysteria2Option& option, const Site& site) {
  hysteria::ObfuscatorPtr obfs = TRY(option.Obfuscator());
  size_t index = 0;
  for (const auto& [name, password] : option.users) TRY(CheckUserSecret(name, index++, password));
  // The rendezvous needs address discovery and hole punching that nothing here speaks.
  if (option.realm_opts.enable) return Fail("realm-opts is not supported");
  const tls::ServerConfig tls = TRY(ServerTLS(option));
  const quic::Config quic_config = TRY(QuicConfig(option));

  auto options = std::make_shared<hysteria2::ServerOptions>();
  options->send_bps = StringToBps(option.up);
  options->recv_bps = StringToBps(option.down);
  options->ignore_client_bandwidth = option.ignore_client_bandwidth;
  options->udp_mtu = option.UdpMtu();
  if (!option.masquerade.empty()) {
    options->masquerade = TRY(NewMasquerade(option.masquerade, site.tunnel));
  }
  // Every password is compared, each in constant time, so that the time of an answer tells a
  // stranger nothing of any. Of users that share a password, the last one is logged in.
  options->authenticate =
      [users = option.users](std::string_view credential) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& [name, password] : users) {
      if (crypto::ConstantTimeEqual(AsBytes(password), AsBytes(credential))) found = name;
    }
    return found;
  };
  options->set_congestion = [cwnd = option.cwnd,
                             profile = option.bbr_profile](quic::Connection& connection) {
    tuic::SetCongestionController(connection, "bbr", cwnd, profile);
  };
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kHysteria2, site.additions,
                                        option.mux_option);
  options->on_stream = [handler](const std::string& user, StreamPtr stream,
                                 const NetAddr& destination) {
    handler.WithUser(user).NewConnection(stream, destination);
  };
  options->on_datagram = [handler](hysteria2::ServerDatagram datagram) {
    handler.WithUser(datagram.user)
        .NewPacket({std::move(datagram.payload), std::move(datagram.destination),
                    std::move(datagram.source), std::move(datagram.local),
                    std::move(datagram.session_key),
                    std::make_shared<Replies>(std::move(datagram.reply))});
  };

  const auto server = std::make_shared<QuicServer>(std::string());
  for (const std::string_view address : site.Addresses()) {
    Result<PacketStreamPtr> socket = site.listen_config.ListenPacket(address, /*answering=*/true);
    if (!socket) {
      server->Close();
      return Fail(socket.error());
    }
    PacketStreamPtr packets = *socket;
    if (obfs) packets = std::make_shared<hysteria::ObfsPacketStream>(packets, obfs);
    Result<quic::ListenerPtr> listener = quic::Listen(packets, tls, quic_config);
    if (!listener) {
      packets->Close();
      server->Close();
      return Fail(listener.error());
    }
    server->Add(*listener, options);
  }
  return server;
}

}  // namespace

void Hysteria2RealmOption::Describe(FieldTable<Hysteria2RealmOption>& field) {
  field("enable", &Hysteria2RealmOption::enable, kOmitEmpty);
  field("server-url", &Hysteria2RealmOption::server_url, kOmitEmpty);
  field("token", &Hysteria2RealmOption::token, kOmitEmpty | kSecret);
  field("realm-id", &Hysteria2RealmOption::realm_id, kOmitEmpty);
  field("stun-servers", &Hysteria2RealmOption::stun_servers, kOmitEmpty);
  field("sni", &Hysteria2RealmOption::sni, kOmitEmpty);
  field("skip-cert-verify", &Hysteria2RealmOption::skip_cert_verify, kOmitEmpty);
  field("name-cert-verify", &Hysteria2RealmOption::name_cert_verify, kOmitEmpty);
  field("fingerprint", &Hysteria2RealmOption::fingerprint, kOmitEmpty);
  field("certificate", &Hysteria2RealmOption::certificate, kOmitEmpty);
  field("private-key", &Hysteria2RealmOption::private_key, kOmitEmpty | kSecret);
  field("alpn", &Hysteria2RealmOption::alpn, kOmitEmpty);
  field("proxy", &Hysteria2RealmOption::proxy, kOmitEmpty);
}

void Hysteria2Option::Describe(FieldTable<Hysteria2Option>& field) {
  field.Base<BaseOption>();
  field.Base<hysteria2::TransportOption>();
  field("users", &Hysteria2Option::users, kOmitEmpty | kSecret);
  field("certificate", &Hysteria2Option::certificate, kRequired);
  field("private-key", &Hysteria2Option::private_key, kRequired | kSecret);
  field("client-auth-type", &Hysteria2Option::client_auth_type, kOmitEmpty);
  field("client-auth-cert", &Hysteria2Option::client_auth_cert, kOmitEmpty);
  field("ech-key", &Hysteria2Option::ech_key, kOmitEmpty | kSecret);
  field("max-idle-time", &Hysteria2Option::max_idle_time, kOmitEmpty);
  field("alpn", &Hysteria2Option::alpn, kOmitEmpty);
  field("up", &Hysteria2Option::up, kOmitEmpty);
  field("down", &Hysteria2Option::down, kOmitEmpty);
  field("ignore-client-bandwidth", &Hysteria2Option::ignore_client_bandwidth, kOmitEmpty);
  field("masquerade", &Hysteria2Option::masquerade, kOmitEmpty);
  field("mux-option", &Hysteria2Option::mux_option);
  field("realm-opts", &Hysteria2Option::realm_opts);
}

Result<InboundListenerPtr> NewHysteria2(const Hysteria2Option& option) {
  return NewInbound("Hysteria2", option, [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
