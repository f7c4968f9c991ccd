#include "core/Corvane/listener/base/server.h"

#include "base/text.h"
#include "core/runtime/accept_loop.h"
#include "core/runtime/task.h"

namespace kestrune::listener {

std::vector<std::string_view> Site::Addresses() const { return Split(listen, ","); }

Result<MultiAddrListenerPtr> Server::Open(const std::function<Status(Server&)>& bind,
                                          std::string config) {
  const auto server = std::make_shared<Server>();
  server->config_ = std::move(config);
  if (const Status bound = bind(*server); !bound) {
    server->Close();
    return Fail(bound.error());
  }
  return server;
}

Status Server::ServeStreams(const InboundListenConfig& listen_config, std::string_view address,
                            StreamHandler handler) {
  return ServeAccepted(TRY(listen_config.Listen(address)), std::move(handler));
}

Status Server::ServeAccepted(StreamListenerPtr listener, StreamHandler handler) {
  OnClose([listener] { listener->Close(); });
  stream_addrs_.push_back(listener->Addr());
  const auto serve = [listener, handler = std::move(handler)] { AcceptLoop(*listener, handler); };
  if (!Spawn(serve, Placement::kNextLoop)) return Fail(kErrOutOfMemory);
  return {};
}

Result<PacketStreamPtr> Server::OpenPackets(const InboundListenConfig& listen_config,
                                            std::string_view address, bool reuse_address,
                                            bool answering) {
  PacketStreamPtr socket =
      TRY(reuse_address ? listen_config.ListenReusablePacket(address, answering)
                        : listen_config.ListenPacket(address, answering));
  sockets_.push_back(socket);
  packet_addrs_.push_back(socket->LocalAddr());
  return socket;
}

Status Server::ServePackets(const InboundListenConfig& listen_config, std::string_view address,
                            PacketHandler handler) {
  const PacketStreamPtr socket =
      TRY(OpenPackets(listen_config, address, /*reuse_address=*/false, /*answering=*/true));
  const auto serve = [socket, handler = std::move(handler)] {
    ReceiveLoop(*socket, [&](Packet packet) { handler(socket, std::move(packet)); });
  };
  if (!Spawn(serve, Placement::kNextLoop)) return Fail(kErrOutOfMemory);
  return {};
}

std::vector<NetAddr> Server::AddrList() const {
  if (list_every_socket_) {
    std::vector<NetAddr> list = stream_addrs_;
    list.insert(list.end(), packet_addrs_.begin(), packet_addrs_.end());
    return list;
  }
  if (!list_with_networks_) return stream_addrs_.empty() ? packet_addrs_ : stream_addrs_;
  std::vector<NetAddr> list;
  for (const NetAddr& addr : stream_addrs_)
    list.push_back(NetAddr::Opaque("tcp://" + addr.ToString()));
  for (const NetAddr& addr : packet_addrs_)
    list.push_back(NetAddr::Opaque("udp://" + addr.ToString()));
  return list;
}

void Server::Close() {
  for (const auto& function : std::exchange(on_close_, {})) function();
  for (const PacketStreamPtr& socket : std::exchange(sockets_, {})) socket->Close();
}

}  // namespace kestrune::listener
