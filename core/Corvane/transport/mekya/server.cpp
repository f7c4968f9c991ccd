#include "core/Corvane/transport/mekya/server.h"

#include <deque>
#include <map>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "core/runtime/channel.h"

namespace kestrune::mekya {
namespace {

// What a stranger may make the server hold.
constexpr size_t kMaxBody = 4 << 20;
constexpr size_t kMaxSessions = 1024;
// A conversation pings every few seconds, so its session asks at least as often. One unheard of
// for this long has a conversation that its client's silence has ended, and nothing tells the
// server so: it goes, with the datagrams that waited for it, at the sweep after.
constexpr Duration kIdleSession = 30s;
constexpr Duration kSweepInterval = 10s;
constexpr size_t kIncoming = 256;

struct Session {
  Session(Server::Peer peer, std::string key, size_t buffer)
      : peer(std::move(peer)), addr(NetAddr::Opaque("mekya/" + std::move(key))), outgoing(buffer) {}

  const Server::Peer peer;
  const NetAddr addr;
  // Plain memory: a session may outlive its client, with what was meant for it.
  Channel<Bytes> outgoing;
  // Of the responses that stream, the oldest first; and when the last request came.
  std::deque<std::shared_ptr<CancelSource>> writing;
  TimePoint last_seen = Now();
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace

struct Server::Sessions {
  std::mutex mutex;
  std::map<std::string, SessionPtr> by_addr;  // by the text of `addr`
  bool closed = false;
  Channel<Packet> incoming{kIncoming};

  Result<SessionPtr> Get(ByteView id, const Server::Peer& peer, size_t buffer) {
    const std::string key = HexEncode(id);
    const std::string addr = NetAddr::Opaque("mekya/" + key).ToString();
    const std::lock_guard lock(mutex);
    if (closed) return Fail(kErrClosed);
    if (const auto found = by_addr.find(addr); found != by_addr.end()) {
      found->second->last_seen = Now();
      return found->second;
    }
    Sweep();
    if (by_addr.size() >= kMaxSessions && !EvictIdlest()) return Fail("too many sessions");
    auto session = std::make_shared<Session>(peer, key, buffer);
    by_addr[addr] = session;
    return session;
  }

  SessionPtr Find(const NetAddr& addr) {
    const std::lock_guard lock(mutex);
    const auto found = by_addr.find(addr.ToString());
    return found != by_addr.end() ? found->second : nullptr;
  }

  // Sessions that nobody has asked for in a while, with no response open.
  void Sweep() {
    for (auto it = by_addr.begin(); it != by_addr.end();) {
      if (it->second->writing.empty() && Now() - it->second->last_seen > kIdleSession) {
        it->second->outgoing.Close();
        it = by_addr.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Makes room for a new session: the one with no response open that was asked for the longest
  // time ago goes. Were it still alive, its next request opens it again, and mKCP sends again
  // what it lost.
  bool EvictIdlest() {
    auto idlest = by_addr.end();
    for (auto it = by_addr.begin(); it != by_addr.end(); ++it) {
      if (it->second->writing.empty() &&
          (idlest == by_addr.end() || it->second->last_seen < idlest->second->last_seen)) {
        idlest = it;
      }
    }
    if (idlest == by_addr.end()) return false;
    idlest->second->outgoing.Close();
    by_addr.erase(idlest);
    return true;
  }

  void Close() {
    std::map<std::string, SessionPtr> sessions;
    {
      const std::lock_guard lock(mutex);
      closed = true;
      sessions.swap(by_addr);
    }
    for (const auto& [addr, session] : sessions) session->outgoing.Close();
    incoming.Close();
  }
};

namespace {

// The sessions as peers of one datagram socket.
class SessionSocket final : public PacketStream {
 public:
  explicit SessionSocket(std::shared_ptr<Server::Sessions> sessions)
      : sessions_(std::move(sessions)) {}

  Result<Packet> ReadPacket() override {
    Result<Packet> packet = sessions_->incoming.Receive();
    if (!packet) return Fail(kErrClosed);
    return packet;
  }

  // A session whose datagrams wait already in numbers loses this one; mKCP sends it again.
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const SessionPtr session = sessions_->Find(to);
    if (session == nullptr) return Fail(kErrClosed);
    (void)session->outgoing.TrySend(Bytes(payload.begin(), payload.end()));
    return {};
  }

  void Close() override { sessions_->Close(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return {}; }

 private:
  const std::shared_ptr<Server::Sessions> sessions_;
};

Status Ingest(ByteView body, const Session& session, Channel<Packet>& incoming,
              const Context& ctx) {
  ByteReader reader(body);
  while (!reader.empty()) {
    const uint16_t length = TRY(reader.U16());
    const ByteView datagram = TRY(reader.Take(length));
    TRY(incoming.Send(ctx, Packet{Buffer::CopyOf(datagram), session.addr}));
  }
  return {};
}

}  // namespace

Server::Server(const Config& config, Duration body_timeout)
    : config_(config),
      body_timeout_(body_timeout),
      sessions_(std::make_shared<Sessions>()),
      packets_(std::make_shared<SessionSocket>(sessions_)) {
  (void)sweeper_.Spawn([sessions = sessions_, ctx = sweeper_.context()] {
    while (Sleep(ctx, kSweepInterval)) {
      const std::lock_guard lock(sessions->mutex);
      sessions->Sweep();
    }
  });
}

void Server::Serve(http::Exchange& exchange) {
  // A stranger who asks again and again and reads none of the refusals would hold the connection
  // for good once they filled what the system keeps for him.
  const auto refuse = [&](int status, std::string_view text) {
    (void)exchange.RespondText(status, text, After(body_timeout_));
  };
  const Result<Bytes> id =
      Base64Decode(exchange.request().headers.Get(kSessionHeader), Base64::kRawUrl);
  if (!id) return refuse(400, "invalid session id");
  // A body that stops coming would hold the request's task for as long as its sender kept the
  // connection.
  exchange.SetReadDeadline(After(body_timeout_));
  const Result<Bytes> body = ReadAll(exchange, kMaxBody);
  exchange.SetReadDeadline(kNoDeadline);
  if (!body) return refuse(400, body.error().text());
  const Result<SessionPtr> found =
      sessions_->Get(*id, {exchange.LocalAddr(), exchange.RemoteAddr()}, config_.WritingBuffer());
  if (!found) return refuse(500, found.error().text());
  Session& session = **found;
  if (const Status ingested = Ingest(*body, session, sessions_->incoming, exchange.context());
      !ingested) {
    return refuse(400, ingested.error().text());
  }

  const auto writing = std::make_shared<CancelSource>(exchange.context());
  std::vector<std::shared_ptr<CancelSource>> evicted;
  {
    const std::lock_guard lock(sessions_->mutex);
    session.writing.push_back(writing);
    while (session.writing.size() > config_.SimultaneousWrites()) {
      evicted.push_back(session.writing.front());
      session.writing.pop_front();
    }
  }
  for (const auto& source : evicted) source->Cancel();
  const ScopeExit finish([&] {
    writing->Cancel();
    const std::lock_guard lock(sessions_->mutex);
    std::erase(session.writing, writing);
    session.last_seen = Now();
  });

  // Each write, and the end of the response that follows the last, is given as long as a body is:
  // a client who polls again and again and reads none of it would otherwise hold the connection
  // for good, as a stranger with a refusal would.
  exchange.SetWriteDeadline(After(body_timeout_));
  if (!exchange.WriteResponse({.status = 200})) return;
  const Context until = writing->context().WithTimeout(config_.WriteDuration());
  int64_t total = 0;
  while (true) {
    Result<Bytes> datagram = session.outgoing.Receive(until);
    if (!datagram) return;
    Buffer bundle;
    exchange.SetWriteDeadline(After(body_timeout_));
    if (!WriteBundle(bundle, *datagram) || !exchange.Write(bundle)) return;
    total += int64_t(bundle.size());
    if (config_.max_write_size > 0 && total >= config_.max_write_size) return;
  }
}

Server::Peer Server::PeerOf(const NetAddr& peer) const {
  const SessionPtr session = sessions_->Find(peer);
  return session != nullptr ? session->peer : Peer{{}, peer};
}

void Server::Close() {
  sweeper_.Cancel();
  sessions_->Close();
}

}  // namespace kestrune::mekya
