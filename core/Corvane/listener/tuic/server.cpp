#include "core/Corvane/listener/tuic/server.h"

#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/Corvane/transport/tuic/server.h"
#include "core/Corvane/transport/tuic/v4/protocol.h"
#include "core/Corvane/transport/tuic/v5/protocol.h"
#include "core/runtime/task.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::listener {
namespace {

constexpr size_t kMaxDatagramFrameSize = 1400;

// The users by UUID. Keys that are no UUID stand for the nil one; two keys that come to the same
// UUID would leave one user unable to log in, so they refuse the start.
Result<std::map<UUID, std::string>> ParseUsers(const std::map<std::string, std::string>& users) {
  std::map<UUID, std::string> parsed;
  std::map<UUID, std::string> keys;
  for (const auto& [key, password] : users) {
    const UUID uuid = UUID::Parse(key).value_or(UUID());
    if (const auto [at, added] = keys.emplace(uuid, key); !added) {
      return Fail("tuic: users {} and {} have the same UUID {}", Quote(at->second), Quote(key),
                  uuid.ToString());
    }
    parsed.emplace(uuid, password);
  }
  return parsed;
}

Result<tls::ServerConfig> ServerTls(const TuicServer& config) {
  tls::ServerOptions options{config.certificate, config.private_key, config.client_auth_type,
                             config.client_auth_cert, config.ech_key};
  if (options.certificate.empty() && options.private_key.empty()) {
    const ca::RandomKeyPair pair = ca::NewRandomTLSKeyPair("p256");
    options.certificate = pair.certificate;
    options.private_key = pair.private_key;
  }
  std::optional<tls::ServerConfig> tls = TRY(tls::NewServerConfig(options));
  if (!tls) return Fail("tuic: certificate and private-key go together");
  tls->alpn = config.alpn.empty() ? std::vector<std::string>{"h3"} : config.alpn;
  tls->min_version = tls::kVersionTls13;
  return std::move(*tls);
}

Result<tuic::ServerOption> ServerOption(TuicServer& config,
                                        const bridge::ListenerHandler& handler) {
  tuic::ServerOption option;
  option.tls = TRY(ServerTls(config));
  if (config.max_idle_time == 0) config.max_idle_time = 15000;
  if (config.authentication_timeout == 0) config.authentication_timeout = 1000;
  if (config.cwnd == 0) config.cwnd = 32;
  if (config.max_udp_relay_packet_size == 0) config.max_udp_relay_packet_size = 1500;

  quic::Config& quic = option.quic;
  quic.max_idle_timeout = FromMilliseconds(config.max_idle_time);
  quic.max_incoming_streams = quic.max_incoming_uni_streams = 4'294'967'295;
  quic.datagrams = true;
  quic.allow_0rtt = true;
  quic.migration = false;
  TRY(tuic::SetReceiveWindows(quic, 0, 0));
  const size_t overhead =
      config.token.empty() ? tuic::v5::kPacketOverhead : tuic::v4::kPacketOverhead;
  const size_t frame =
      std::min(kMaxDatagramFrameSize,
               overhead + static_cast<size_t>(std::max(config.max_udp_relay_packet_size, 1)));
  quic.max_datagram_frame_size = frame;
  std::vector<std::string> secrets = {config.private_key};
  for (const auto& [uuid, password] : config.users) secrets.push_back(password);
  secrets.insert(secrets.end(), config.token.begin(), config.token.end());
  quic.static_key = quic::StaticKeyFrom(secrets);
  option.max_udp_relay_packet_size = frame - overhead;

  for (size_t i = 0; i < config.token.size(); ++i) {
    // A version 4 client shows nothing but its token, and anybody has the empty one.
    if (config.token[i].empty()) return Fail("tuic: token[{}] is empty", i);
    option.tokens.push_back(tuic::v4::GenTKN(config.token[i]));
  }
  option.users = TRY(ParseUsers(config.users));
  option.congestion_controller = config.congestion_controller;
  option.authentication_timeout = FromMilliseconds(config.authentication_timeout);
  option.cwnd = config.cwnd;
  option.bbr_profile = config.bbr_profile;
  option.handlers = BridgeHandlers(handler);
  return option;
}

}  // namespace

tuic::Handlers BridgeHandlers(const bridge::ListenerHandler& handler) {
  return {
      .tcp =
          [handler](StreamPtr conn, const NetAddr& target, const std::string& user) {
            Spawn([handler = handler.WithUser(user), conn = std::move(conn), target] {
              handler.NewConnection(conn, target);
            });
          },
      .udp =
          [handler](tuic::RelayedPacket packet) {
            handler.WithUser(packet.user)
                .NewPacket({.payload = Buffer::CopyOf(packet.payload),
                            .destination = std::move(packet.target),
                            .source = std::move(packet.source),
                            .in_addr = std::move(packet.in_addr),
                            .key = std::move(packet.key),
                            .replies = std::move(packet.replies)});
          },
  };
}

Result<MultiAddrListenerPtr> OpenTuic(TuicServer config, const Site& site,
                                      const bridge::MuxOption& mux) {
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kTuic, site.additions, mux);
  const tuic::ServerOption option = TRY(ServerOption(config, handler));
  return Server::Open(
      [&](Server& server) -> Status {
        for (const std::string_view address : site.Addresses()) {
          PacketStreamPtr socket = TRY(server.OpenPackets(
              site.listen_config, address, /*reuse_address=*/false, /*answering=*/true));
          const std::shared_ptr<tuic::Server> tuic = TRY(tuic::Server::New(option, socket));
          server.OnClose([tuic] { tuic->Close(); });
          Spawn([tuic] { (void)tuic->Serve(); }, Placement::kNextLoop);
        }
        return {};
      },
      Encode(config).ToString());
}

void TuicOption::Describe(FieldTable<TuicOption>& field) {
  field.Base<BaseOption>();
  field("token", &TuicOption::token, kSecret);
  field("users", &TuicOption::users, kSecret);
  field("certificate", &TuicOption::certificate, kRequired);
  field("private-key", &TuicOption::private_key, kRequired | kSecret);
  field("client-auth-type", &TuicOption::client_auth_type);
  field("client-auth-cert", &TuicOption::client_auth_cert);
  field("ech-key", &TuicOption::ech_key, kSecret);
  field("congestion-controller", &TuicOption::congestion_controller);
  field("max-idle-time", &TuicOption::max_idle_time);
  field("authentication-timeout", &TuicOption::authentication_timeout);
  field("alpn", &TuicOption::alpn);
  field("max-udp-relay-packet-size", &TuicOption::max_udp_relay_packet_size);
  field("cwnd", &TuicOption::cwnd);
  field("bbr-profile", &TuicOption::bbr_profile);
  field("mux-option", &TuicOption::mux_option);
}

Result<InboundListenerPtr> NewTuic(const TuicOption& option) {
  TuicServer config{.enable = true,
                    .token = option.token,
                    .users = option.users,
                    .certificate = option.certificate,
                    .private_key = option.private_key,
                    .client_auth_type = option.client_auth_type,
                    .client_auth_cert = option.client_auth_cert,
                    .ech_key = option.ech_key,
                    .congestion_controller = option.congestion_controller,
                    .max_idle_time = option.max_idle_time,
                    .authentication_timeout = option.authentication_timeout,
                    .alpn = option.alpn,
                    .max_udp_relay_packet_size = option.max_udp_relay_packet_size,
                    .cwnd = option.cwnd,
                    .bbr_profile = option.bbr_profile};
  return NewInbound("Tuic", option, [config, mux = option.mux_option](const Site& site) {
    TuicServer served = config;
    served.listen = site.listen;
    return OpenTuic(std::move(served), site, mux);
  });
}

}  // namespace kestrune::listener
