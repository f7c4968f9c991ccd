#include "core/Corvane/transport/tuic/pool_client.h"

#include "core/Corvane/common/net/wrappers.h"

namespace kestrune::tuic {

namespace {
constexpr Duration kIdle = std::chrono::minutes(30);
}  // namespace

ClientPtr PoolClient::Choose(Clients& clients, bool udp) {
  ClientPtr best;
  std::vector<ClientPtr> idle;
  {
    const std::lock_guard lock(clients.mutex);
    for (const ClientPtr& client : clients.list) {
      if (!best || client->OpenStreams() < best->OpenStreams()) best = client;
    }
    const TimePoint now = Now();
    clients.list.remove_if([&](const ClientPtr& client) {
      if (client == best || client->OpenStreams() != 0 || now - client->LastVisited() <= kIdle) {
        return false;
      }
      idle.push_back(client);
      return true;
    });
  }
  // Closing takes the client's own lock, which a dial may hold.
  for (const ClientPtr& client : idle) client->Close();
  if (!best) return Add(clients, udp);
  best->SetLastVisited(Now());
  return best;
}

ClientPtr PoolClient::Add(Clients& clients, bool udp) {
  ClientPtr client =
      std::visit([&](const auto& option) { return NewClient(option, udp, dial_); }, options_);
  client->SetLastVisited(Now());
  const std::lock_guard lock(clients.mutex);
  clients.list.push_front(client);
  return client;
}

template <typename Made>
Result<Made> PoolClient::Use(bool udp, const std::function<Result<Made>(Client&)>& use) {
  Clients& clients = udp ? udp_ : tcp_;
  Result<Made> made = use(*Choose(clients, udp));
  if (!made && made.error().Is(kErrTooManyOpenStreams)) made = use(*Add(clients, udp));
  return made;
}

Result<StreamPtr> PoolClient::DialContext(const Context& ctx, const Metadata& metadata) {
  StreamPtr conn =
      TRY(Use<StreamPtr>(false, [&](Client& client) { return client.DialContext(ctx, metadata); }));
  return NewRefConn(std::move(conn), shared_from_this());
}

Result<PacketStreamPtr> PoolClient::ListenPacket(const Context& ctx, const Metadata& metadata) {
  PacketStreamPtr packets = TRY(Use<PacketStreamPtr>(
      true, [&](Client& client) { return client.ListenPacket(ctx, metadata); }));
  return NewRefPacketConn(std::move(packets), shared_from_this());
}

void PoolClient::Close() {
  for (Clients* clients : {&tcp_, &udp_}) {
    std::list<ClientPtr> all;
    {
      const std::lock_guard lock(clients->mutex);
      all = clients->list;
    }
    for (const ClientPtr& client : all) client->Close();
  }
}

}  // namespace kestrune::tuic
