#include "core/Corvane/listener/trusttunnel/server.h"

#include "base/text.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/transport/trusttunnel/service.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::listener {
namespace {

using namespace std::chrono_literals;

constexpr Duration kShutdownGrace = 5s;

struct Networks {
  bool tcp = false;
  bool udp = false;
};

Networks NetworksOf(const std::vector<std::string>& listed) {
  Networks networks;
  if (listed.empty()) networks.tcp = true;
  for (const std::string& network : listed) {
    const std::string lower = ToLower(network);
    networks.tcp |= lower.starts_with("tcp");
    networks.udp |= lower.starts_with("udp");
  }
  return networks;
}

Result<MultiAddrListenerPtr> Open(const TrustTunnelOption& option, const Site& site) {
  std::optional<tls::ServerConfig> tls;
  if (!option.certificate.empty() && !option.private_key.empty()) {
    tls = TRY(tls::NewServerConfig({option.certificate, option.private_key, option.client_auth_type,
                                    option.client_auth_cert, option.ech_key}));
  }
  if (!tls) return Fail("disallow using TrustTunnel without certificates config");
  const Networks networks = NetworksOf(option.network);
  // A server that would listen on nothing is a mistake, not a success.
  if (!networks.tcp && !networks.udp) {
    return Fail("trusttunnel network {} names neither tcp nor udp", Join(option.network, ","));
  }

  trusttunnel::Users users;
  for (const LocalUser& user : option.users) users[user.username] = user.password;
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kTrustTunnel, site.additions,
                                        {});
  const auto service = std::make_shared<trusttunnel::Service>(trusttunnel::ServiceOptions{
      .users = std::move(users),
      .on_stream =
          [handler](const std::string& user, StreamPtr conn, const NetAddr& destination) {
            handler.WithUser(user).NewConnection(conn, destination);
          },
      .on_packets =
          [handler](const std::string& user, PacketStreamPtr packets, const Stream& carrier,
                    const NetAddr& destination) {
            handler.WithUser(user).NewPacketConnection(std::move(packets), carrier, destination);
          },
      .congestion_controller = option.congestion_controller,
      .cwnd = option.cwnd,
      .bbr_profile = option.bbr_profile,
  });

  quic::Config quic_config = trusttunnel::ServiceQuicConfig();
  std::vector<std::string> secrets = {option.private_key};
  for (const LocalUser& user : option.users) secrets.push_back(user.password);
  quic_config.static_key = quic::StaticKeyFrom(secrets);

  const auto lifetime = std::make_shared<CancelSource>();
  const auto stream_listeners = std::make_shared<std::vector<StreamListenerPtr>>();
  return Server::Open([&](Server& server) -> Status {
    server.ListEverySocket();
    // Closing takes no more connections over TCP and gives the streams under way a few seconds to
    // finish, before everything ends.
    server.OnClose([lifetime, stream_listeners, service] {
      for (const StreamListenerPtr& listener : *stream_listeners) listener->Close();
      if (!stream_listeners->empty()) service->Drain(Context().WithTimeout(kShutdownGrace));
      lifetime->Cancel();
    });
    for (const std::string_view address : site.Addresses()) {
      if (networks.tcp) {
        const StreamListenerPtr listener = TRY(site.listen_config.Listen(address));
        stream_listeners->push_back(listener);
        TRY(server.ServeAccepted(
            listener, [service, tls = trusttunnel::ServiceTcpTls(*tls), lifetime](StreamPtr conn) {
              service->ServeConn(lifetime->context(), std::move(conn), tls);
            }));
      }
      if (networks.udp) {
        const PacketStreamPtr socket =
            TRY(server.OpenPackets(site.listen_config, address, /*reuse_address=*/true,
                                   /*answering=*/true));
        const quic::ListenerPtr listener =
            TRY(quic::Listen(socket, trusttunnel::ServiceQuicTls(*tls), quic_config));
        auto serving = std::make_shared<TaskGroup>(lifetime->context());
        serving->Spawn(
            [service, listener, ctx = serving->context()] { service->ServeQuic(ctx, *listener); });
        server.OnClose([listener, serving] {
          listener->Close();
          serving->Cancel();
        });
      }
    }
    return {};
  });
}

}  // namespace

void TrustTunnelOption::Describe(FieldTable<TrustTunnelOption>& field) {
  field.Base<BaseOption>();
  field("users", &TrustTunnelOption::users, kOmitEmpty);
  field("certificate", &TrustTunnelOption::certificate, kRequired);
  field("private-key", &TrustTunnelOption::private_key, kRequired | kSecret);
  field("client-auth-type", &TrustTunnelOption::client_auth_type, kOmitEmpty);
  field("client-auth-cert", &TrustTunnelOption::client_auth_cert, kOmitEmpty);
  field("ech-key", &TrustTunnelOption::ech_key, kSecret);
  field("network", &TrustTunnelOption::network, kOmitEmpty);
  field("congestion-controller", &TrustTunnelOption::congestion_controller, kOmitEmpty);
  field("cwnd", &TrustTunnelOption::cwnd, kOmitEmpty);
  field("bbr-profile", &TrustTunnelOption::bbr_profile, kOmitEmpty);
}

Result<InboundListenerPtr> NewTrustTunnel(const TrustTunnelOption& option) {
  return NewInbound("TrustTunnel", option,
                    [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
