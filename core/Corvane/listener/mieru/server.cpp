#include "core/Corvane/listener/mieru/server.h"

#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/mieru/packet_underlay.h"
#include "core/Corvane/transport/mieru/request.h"
#include "core/Corvane/transport/mieru/underlay.h"
#include "core/runtime/task.h"

namespace kestrune::listener {
namespace {

// How long a client has for its first segment, and a session for its request.
constexpr Duration kHandshakeTimeout = 30s;

Status ValidateMieruOption(const MieruOption& option) {
  if (option.transport != "TCP" && option.transport != "UDP") {
    return Fail("transport must be TCP or UDP");
  }
  if (option.users.empty()) return Fail("users is empty");
  for (const auto& [name, password] : option.users) {
    if (name.empty()) return Fail("username is empty");
    if (password.empty()) return Fail("password is empty");
  }
  return {};
}

struct Shared {
  std::vector<mieru::User> users;
  bool hint_mandatory = false;
  std::shared_ptr<mieru::ReplayCache> replays = std::make_shared<mieru::ReplayCache>();
  Tunnel* tunnel = nullptr;
  inbound::Additions additions;
};

void ServeRequest(const Shared& shared, const std::string& user, const StreamPtr& stream) {
  stream->SetReadDeadline(After(kHandshakeTimeout));
  const Result<mieru::Request> request = mieru::ReadRequest(*stream);
  stream->SetReadDeadline(kNoDeadline);
  if (!request) {
    log::Debugln("[Mieru] bad request from {}: {}", stream->RemoteAddr(), request.error());
    return stream->Close();
  }
  const auto command = mieru::Command(request->command);
  if (command != mieru::Command::kConnect && command != mieru::Command::kUdpAssociate) {
    (void)mieru::WriteReply(*stream, mieru::Reply::kCommandNotSupported);
    return stream->Close();
  }
  if (!mieru::WriteReply(*stream, mieru::Reply::kSucceeded)) return stream->Close();
  const inbound::Additions additions = shared.additions.WithInUser(user);
  if (command == mieru::Command::kConnect) {
    return shared.tunnel->HandleTCPConn(
        stream, inbound::NewSocket(request->destination, *stream, InboundType::kMieru, additions));
  }
  const bridge::ListenerHandler handler(*shared.tunnel, InboundType::kMieru, additions, {});
  handler.NewPacketConnection(mieru::NewAssociation(stream), *stream, {});
}

void ServeSessions(const std::shared_ptr<Shared>& shared, const mux::SessionPtr& session,
                   const std::string& user) {
  while (Result<StreamPtr> stream = session->AcceptStream()) {
    Spawn([shared, user, stream = std::move(*stream)] { ServeRequest(*shared, user, stream); });
  }
  session->Close();
}

void Serve(const std::shared_ptr<Shared>& shared, StreamPtr conn) {
  conn->SetReadDeadline(After(kHandshakeTimeout));
  const Result<mieru::AcceptedUnderlay> accepted =
      mieru::AcceptUnderlay(conn, shared->users, shared->hint_mandatory, *shared->replays);
  if (!accepted) {
    log::Debugln("[Mieru] refused {}: {}", conn->RemoteAddr(), accepted.error());
    return mieru::DrainProbe(*conn);
  }
  ServeSessions(shared, accepted->session, accepted->user);
}

// The client addresses of one datagram socket, each while its sessions last.
class Peers : public std::enable_shared_from_this<Peers> {
 public:
  explicit Peers(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void Take(const PacketStreamPtr& socket, const Packet& packet) {
    const std::lock_guard lock(mutex_);
    const std::string key = packet.addr.ToString();
    if (const auto found = peers_.find(key); found != peers_.end()) {
      if (!found->second->session()->IsClosed()) return found->second->Deliver(packet.data.view());
      peers_.erase(found);
    }
    if (peers_.size() >= kMaxPeers)
      std::erase_if(peers_, [](const auto& entry) { return entry.second->session()->IsClosed(); });
    if (peers_.size() >= kMaxPeers) return;
    const std::weak_ptr<PacketStream> weak = socket;
    const Result<mieru::PacketPeerPtr> peer = mieru::PacketPeer::Accept(
        packet.data.view(), shared_->users, shared_->hint_mandatory, shared_->replays,
        socket->LocalAddr(), packet.addr,
        [weak, to = packet.addr, asked = packet.local](ByteView datagram) -> Status {
          const PacketStreamPtr open = weak.lock();
          if (!open) return Fail(kErrClosed);
          // From the address that the client asked.
          return open->WriteFrom(datagram, to, asked);
        });
    if (!peer)
      return log::Debugln("[Mieru] dropped a datagram from {}: {}", packet.addr, peer.error());
    peers_[key] = *peer;
    Spawn([shared = shared_, self = weak_from_this(), key, peer = *peer] {
      ServeSessions(shared, peer->session(), peer->user());
      if (const std::shared_ptr<Peers> peers = self.lock()) peers->Forget(key, peer);
    });
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, peer] : std::exchange(peers_, {})) peer->session()->Close();
  }

 private:
  static constexpr size_t kMaxPeers = 4096;

  // A client moves to a new port for each new socket, so a peer whose sessions have ended is let go
  // at once rather than when its address comes again: kept, each would hold its keys, windows and
  // buffers until the table filled.
  void Forget(const std::string& key, const mieru::PacketPeerPtr& peer) {
    const std::lock_guard lock(mutex_);
    const auto found = peers_.find(key);
    if (found != peers_.end() && found->second == peer) peers_.erase(found);
  }

  const std::shared_ptr<Shared> shared_;
  std::mutex mutex_;  // the socket's task, the peers' tasks and Close; none waits under it
  std::unordered_map<std::string, mieru::PacketPeerPtr> peers_;
};

Result<MultiAddrListenerPtr> Open(const MieruOption& option, const Site& site) {
  auto shared = std::make_shared<Shared>();
  for (const auto& [name, password] : option.users) {
    shared->users.push_back({name, mieru::HashPassword(name, password)});
  }
  shared->hint_mandatory = option.user_hint_is_mandatory;
  shared->tunnel = site.tunnel;
  shared->additions = site.additions;
  const bool datagrams = option.transport == "UDP";
  return Server::Open([&](Server& server) -> Status {
    for (const std::string_view address : site.Addresses()) {
      if (!datagrams) {
        TRY(server.ServeStreams(site.listen_config, address,
                                [shared](StreamPtr conn) { Serve(shared, std::move(conn)); }));
        continue;
      }
      const auto peers = std::make_shared<Peers>(shared);
      TRY(server.ServePackets(
          site.listen_config, address,
          [peers](const PacketStreamPtr& socket, Packet packet) { peers->Take(socket, packet); }));
      server.OnClose([peers] { peers->Close(); });
    }
    return {};
  });
}

}  // namespace

void MieruOption::Describe(FieldTable<MieruOption>& field) {
  field.Base<BaseOption>();
  field("transport", &MieruOption::transport, kRequired);
  field("users", &MieruOption::users, kRequired | kSecret);
  field("traffic-pattern", &MieruOption::traffic_pattern);
  field("user-hint-is-mandatory", &MieruOption::user_hint_is_mandatory);
}

Result<InboundListenerPtr> NewMieru(const MieruOption& option) {
  Status built = ValidateMieruOption(option);
  if (!built) {
    built = Fail(built.error().Wrap("failed to validate mieru option"));
  } else if (option.port.empty()) {
    built = Fail("port is not set");
  }
  if (!built) return Fail(built.error().Wrap("failed to build mieru server config"));
  if (!option.traffic_pattern.empty()) {
    return Fail("mieru traffic-pattern is not available in this build");
  }
  return NewInbound("Mieru", option, [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
