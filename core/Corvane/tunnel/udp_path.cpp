#include "core/Corvane/tunnel/udp_path.h"

#include "base/scope_exit.h"
#include "core/Corvane/common/map_hash.h"
#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/destination.h"
#include "core/Corvane/tunnel/dial.h"
#include "core/Corvane/tunnel/packet_sender.h"
#include "core/Corvane/tunnel/statistic/tracker.h"

namespace kestrune::tunnel {
namespace {

struct Outbound {
  PacketConnPtr conn;  // null after a failure, which has been logged
  // Where replies come from when the server does not say so by an address: the address that was
  // dialled, or else what the client wrote to, since no way back can give a reply from nowhere.
  NetAddr destination;
};

Outbound Open(const Routing& routing, const Metadata& received, PacketSender& sender) {
  const MetadataPtr metadata = Clone(received);
  if (const Status sniffed = sender.DoSniff(*metadata); !sniffed) {
    log::Warnln("[UDP] DoSniff error: {}", sniffed.error());
    return {};
  }
  (void)PreHandle(*metadata);
  const Result<Route> route = routing.ResolveMetadata(*metadata);
  if (!route) {
    log::Warnln("[UDP] Parse metadata failed: {}", route.error());
    return {};
  }
  const MetadataPtr dialled = Pure(metadata);
  Result<PacketConnPtr> conn =
      Retry(kDefaultUDPTimeout, *metadata, *route, [&](const Context& ctx) {
        return route->proxy->ListenPacketContext(loopback::ForConnectionFrom(ctx, *metadata),
                                                 *dialled);
      });
  if (!conn) return {};
  LogMetadata(*metadata, route->rule.get(), routing.mode, **conn);
  sender.AddMapping(received, *dialled);
  return {statistic::NewUDPTracker(std::move(*conn), metadata, {.rule = route->rule.get()}),
          dialled->Resolved() ? NetAddr(dialled->AddrPort()) : received.Destination()};
}

// As the client knows it.
NetAddr ReplySource(const NetAddr& from, const NetAddr& fallback, const PacketSender& sender) {
  NetAddr source = from;
  if (!from.IsEndpoint()) {
    const std::string what =
        from.IsValid() ? fmt::format("[NetAddr]({}) which isn't a", from) : std::string("nil");
    log::Warnln(
        "server return a {} *net.UDPAddr, force replace to ({}), this may be caused by a wrongly "
        "implemented server",
        what, fallback);
    source = fallback;
  }
  if (!source.IsEndpoint()) return source;
  AddrPort endpoint = source.endpoint().Unmap();
  endpoint.addr = sender.RestoreReadFrom(endpoint.addr).Unmap();
  return endpoint;
}

// A failure of the one reply, which leaves the way back as it was: a reply that outgrew a datagram
// with the inbound's header, or, where replies go out as datagrams, any that the system refused
// short of closing the socket, as it does for a client that can't be reached just now, on a socket
// that clients share for another's port that an ICMP message said was closed, for a firewall's
// drop on the way out or while the socket is short of room. On a stream the same words mean that
// the stream has gone.
bool LostAlone(const Error& failure, const WriteBacker& client) {
  if (failure.Is(kErrMessageTooLong)) return true;
  return client.SendsDatagrams() && !failure.Is(kErrClosed);
}

// Until the session has been silent for too long, or either side fails. Replies that have come
// together go back together.
void CarryReplies(const Outbound& outbound, const PacketSender& sender, WriteBacker& client,
                  Duration timeout) {
  constexpr size_t kBatch = 16;
  std::vector<Packet> received;
  std::vector<Reply> replies;
  while (true) {
    outbound.conn->SetReadDeadline(After(timeout));
    if (!outbound.conn->ReadBatch(received, kBatch)) return;
    for (const Packet& reply : received) {
      replies.push_back({reply.data.view(), ReplySource(reply.addr, outbound.destination, sender)});
    }
    const Status sent = client.WriteBackBatch(replies);
    replies.clear();
    received.clear();
    if (!sent && !LostAlone(sent.error(), client)) return;
  }
}

// The dispatcher's own, or the inbound's where that is shorter: an inbound that keeps its flows
// longer still has its sessions end when the dispatcher's time is up, and the next datagram begins
// a new one.
Duration SessionTimeout(const UDPPacket& first) {
  const Duration inbound = first.IdleTimeout();
  return inbound > Duration::zero() ? std::min(inbound, kUdpSessionTimeout) : kUdpSessionTimeout;
}

}  // namespace

UdpPath::UdpPath() : workers_(std::max<size_t>(LoopCount(), 4)) {}

void UdpPath::Enqueue(RoutingPtr routing, PacketAdapterPtr packet) {
  Worker& worker = workers_[MapHash(packet->Key()) % workers_.size()];
  if (!worker.started.exchange(true)) {
    const auto work = [self = shared_from_this(), &queue = worker.queue] {
      while (Result<Arrival> arrival = queue.Receive(self->tasks_.context())) {
        self->Admit(std::move(*arrival));
        YieldOccasionally();
      }
    };
    worker.started = tasks_.Spawn(work, Placement::kNextLoop);
  }
  if (!worker.queue.TrySend(Arrival{std::move(routing), packet})) packet->Drop();
}

void UdpPath::Admit(Arrival arrival) {
  const PacketAdapterPtr& packet = arrival.packet;
  Metadata& metadata = *packet->metadata();
  if (!arrival.routing->Admits(metadata) || !FixDestination(metadata)) return packet->Drop();
  if (const Status mapped = CheckFakeMapping(metadata); !mapped) {
    log::Debugln("[Metadata PreHandle] error: {}", mapped.error());
    return packet->Drop();
  }

  const std::pair<PacketSenderPtr, bool> found = nat_.GetOrCreate(packet->Key(), [&] {
    const Routing& routing = *arrival.routing;
    return routing.sniffing ? routing.sniffer->UDPSniff(*packet, NewPacketSender())
                            : NewPacketSender();
  });
  const PacketSenderPtr& sender = found.first;
  sender->Send(packet);
  if (found.second) return;
  auto session = [self = shared_from_this(), arrival, sender]() mutable {
    self->RunSession(std::move(arrival.routing), std::move(arrival.packet), sender);
  };
  arrival.routing.reset();
  if (!tasks_.Spawn(std::move(session), Placement::kNextLoop)) EndSession(packet->Key(), *sender);
}

void UdpPath::RunSession(RoutingPtr routing, PacketAdapterPtr first,
                         const PacketSenderPtr& sender) {
  const std::string key = first->Key();
  Outbound outbound;
  std::shared_ptr<WriteBackProxy> client;
  TaskGroup sending;
  const ScopeExit end([&] {
    EndSession(key, *sender);
    if (outbound.conn != nullptr) outbound.conn->Close();
    sending.Wait();
  });

  outbound = Open(*routing, *first->metadata(), *sender);
  routing.reset();
  if (outbound.conn == nullptr) return;
  // Every packet of a session comes from one inbound, whose end and time-out are the first's.
  const Context inbound = first->Lifetime();
  const Duration timeout = SessionTimeout(*first);
  client = NewWriteBackProxy(std::move(first));
  if (!sending.Spawn([&] { sender->Process(*outbound.conn, *client, timeout); })) return;
  const auto end_outbound = [conn = outbound.conn] { Spawn([conn] { conn->Close(); }); };
  const CancelHook on_close(tasks_.context(), end_outbound);
  const CancelHook on_inbound_gone(inbound, end_outbound);
  CarryReplies(outbound, *sender, *client, timeout);
}

void UdpPath::EndSession(const std::string& key, PacketSender& sender) {
  sender.Close();
  nat_.RangeForLocalConn(key, [&](const std::string& local, const PacketStreamPtr& socket) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, local);
    socket->Close();
    return true;
  });
  nat_.Delete(key);
}

}  // namespace kestrune::tunnel
