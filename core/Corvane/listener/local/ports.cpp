#include "core/Corvane/listener/local/ports.h"

#include "core/Corvane/listener/local/http_proxy.h"
#include "core/Corvane/listener/local/socks_proxy.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/socks5/addr.h"

namespace kestrune::listener {

Result<MultiAddrListenerPtr> OpenProxyPort(const Site& site, const ProxyPort& kind,
                                           const AuthServer& config) {
  inbound::Additions udp_additions = site.additions;
  if (!kind.udp_in_name.empty()) udp_additions.in_name = kind.udp_in_name;
  const auto socks = std::make_shared<SocksProxy>(site, config.auth_store, kind.udp, udp_additions);

  const auto dispatch = [=](BufferedConnPtr client, const auth::Authenticator* authenticator) {
    const Result<MutableBytes> start = client->Peek(1);
    if (start && kind.socks && SocksProxy::Speaks(start->front())) {
      return socks->HandleConn(start->front(), client, authenticator);
    }
    start&& kind.http ? HandleHttp(client, authenticator, site) : client->Close();
  };
  const Server::StreamHandler serve = TRY(Guard(config, site.tunnel, dispatch));
  const auto relay = [socks](const PacketStreamPtr& socket, Packet packet) {
    socks->HandlePacket(socket, std::move(packet));
  };

  return Server::Open([&](Server& server) -> Status {
    server.OnClose([socks] { socks->Close(); });
    for (const std::string_view address : site.Addresses()) {
      StreamListenerPtr listener = TRY(site.listen_config.Listen(address));
      const uint16_t bound = listener->Addr().port();
      TRY(server.ServeAccepted(std::move(listener), serve));
      if (!kind.udp) continue;
      // An association names its connection's port as the relay, so a port that the system chose
      // for the stream side is the datagram side's too.
      const Result<HostPort> parts = SplitHostPort(address);
      const bool chosen = parts && (parts->port.empty() || parts->port == "0");
      TRY(server.ServePackets(site.listen_config,
                              chosen ? JoinHostPort(parts->host, bound) : std::string(address),
                              relay));
    }
    return {};
  });
}

Result<MultiAddrListenerPtr> OpenForward(const Site& site, const std::vector<std::string>& networks,
                                         std::string_view target_text) {
  const Result<NetAddr> parsed = socks5::ParseAddr(target_text);
  if (!parsed) return Fail("invalid target address {}", target_text);
  const auto forward_stream = [site, target = *parsed](StreamPtr conn) {
    MetadataPtr metadata = inbound::NewSocket(target, *conn, InboundType::kTunnel, site.additions);
    site.tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
  };
  const auto forward_packet = [site, target = *parsed](const PacketStreamPtr& socket,
                                                       Packet packet) {
    auto datagram = std::make_shared<SocketPacket>(socket, std::move(packet));
    auto metadata = inbound::NewPacket(target, *datagram, InboundType::kTunnel, site.additions);
    site.tunnel->HandleUDPPacket(std::move(datagram), std::move(metadata));
  };

  return Server::Open([&](Server& server) -> Status {
    server.ListWithNetworks();
    for (const std::string_view address : site.Addresses()) {
      for (const std::string& network : networks) {
        if (network == "tcp") {
          TRY(server.ServeStreams(site.listen_config, address, forward_stream));
        } else if (network == "udp") {
          TRY(server.ServePackets(site.listen_config, address, forward_packet));
        } else {
          log::Warnln("unknown network type: {}, passed", network);
        }
      }
    }
    return {};
  });
}

Result<MultiAddrListenerPtr> OpenRedir(const Site& site) {
  return Server::Open([&](Server& server) -> Status {
    for (const std::string_view address : site.Addresses()) {
      TRY(server.ServeStreams(site.listen_config, address, [](StreamPtr conn) { conn->Close(); }));
    }
    return {};
  });
}

Result<MultiAddrListenerPtr> OpenTProxy(const Site&) { return Fail(kErrPlatform); }

}  // namespace kestrune::listener
