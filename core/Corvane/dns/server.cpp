#include "core/Corvane/dns/server.h"

#include <atomic>

#include "base/scope_exit.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/keepalive/keepalive.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/accept_loop.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/dns/framing.h"

namespace kestrune::dns {
namespace {

constexpr Duration kIdleTimeout = 10s;
// Beyond this many queries under way, datagrams are dropped and their senders ask again.
constexpr size_t kMaxPendingDatagrams = 1024;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Status Start(const AddrPort& local, int routing_mark) {
    const SocketOptions options{.routing_mark = routing_mark, .keep_alive = keepalive::Current()};
    // At every address, each answer goes from the one that was asked.
    udp_ = TRY(ListenUdp(local, {.routing_mark = routing_mark, .note_destination = true}));
    tcp_ = TRY(ListenTcp(local, options));
    const auto self = shared_from_this();
    tasks_.Spawn([self] { ReceiveLoop(*self->udp_, [&](Packet p) { self->Take(std::move(p)); }); });
    tasks_.Spawn([self] { AcceptLoop(*self->tcp_, [self](StreamPtr c) { self->Admit(*c); }); });
    return {};
  }

  void Close() {
    udp_->Close();
    tcp_->Close();
    tasks_.Cancel();
  }

  void SetService(resolver::ServicePtr service) { service_.Store(std::move(service)); }

 private:
  void Take(Packet packet) {
    if (tasks_.size() >= kMaxPendingDatagrams) return;
    tasks_.Spawn([self = shared_from_this(), packet = std::move(packet)] {
      const Result<Bytes> reply = self->Answer(packet.data, /*datagram=*/true);
      if (reply) (void)self->udp_->WriteFrom(*reply, packet.addr, packet.local);
    });
  }

  void Admit(Stream& conn) {
    const ScopeExit close([&] { conn.Close(); });
    const ScopeExit leave([&] { --connections_; });
    if (++connections_ > kMaxTcpConnections) return;
    (void)Serve(conn);
  }

  Status Serve(Stream& conn) {
    while (true) {
      const Context idle = tasks_.context().WithTimeout(kIdleTimeout);
      const Bytes query = TRY(SetupContextForConn(idle, conn, [&] { return ReadFramed(conn); }));
      const Bytes reply = TRY(Answer(query, /*datagram=*/false));
      conn.SetWriteDeadline(After(kIdleTimeout));
      TRY(WriteFramed(conn, reply));
    }
  }

  Result<Bytes> Answer(ByteView wire, bool datagram) {
    const Message query = TRY(resolver::ParseQuery(wire));
    const Message reply = resolver::Answer(tasks_.context(), service_.Load(), query);
    return reply.Pack(datagram ? query.MaxUdpSize() : 0xffff);
  }

  std::atomic<size_t> connections_ = 0;
  TypedValue<resolver::ServicePtr> service_;
  PacketStreamPtr udp_;
  StreamListenerPtr tcp_;
  TaskGroup tasks_;
};

struct Running {
  Mutex mutex;
  std::string address;
  int routing_mark = 0;
  std::shared_ptr<Server> server;
};

Status Start(Running& running, resolver::ServicePtr service) {
  const NetAddr address = TRY(NetAddr::Parse(running.address));
  if (address.port() == 0) return {};
  AddrPort local = address.endpoint();
  if (address.IsName()) {
    const Context ctx = Context().WithTimeout(resolver::kDefaultDNSTimeout);
    local.addr = TRY(resolver::ResolveIPWithResolver(ctx, address.name(), nullptr));
  }
  const auto server = std::make_shared<Server>();
  server->SetService(std::move(service));
  TRY(server->Start(local, running.routing_mark));
  running.server = server;
  log::Infoln("DNS server listening at: {}", running.address);
  return {};
}

}  // namespace

void ReCreateServer(const std::string& address, int routing_mark, resolver::ServicePtr service) {
  static Running running;
  std::lock_guard lock(running.mutex);
  if (running.server != nullptr) {
    if (address == running.address && routing_mark == running.routing_mark) {
      return running.server->SetService(std::move(service));
    }
    std::exchange(running.server, nullptr)->Close();
  }
  running.address = address;
  running.routing_mark = routing_mark;
  if (address.empty()) return;
  if (const Status started = Start(running, std::move(service)); !started) {
    log::Errorln("Start DNS server error: {}", started.error());
  }
}

}  // namespace kestrune::dns
