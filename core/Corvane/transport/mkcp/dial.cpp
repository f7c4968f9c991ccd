#include "core/Corvane/transport/mkcp/dial.h"

#include <atomic>

#include "core/runtime/socket.h"
#include "platform/random.h"
#include "platform/socket.h"

namespace kestrune::mkcp {
namespace {

// Conversations that wait to be accepted: past this, new peers are ignored until Accept catches up.
constexpr size_t kMaxBacklog = 1024;

std::atomic<uint32_t>& Conversations() {
  static std::atomic<uint32_t> counter{uint16_t(platform::FastRandom())};
  return counter;
}

// From `from`, the address of this machine that the peer sent to, where a listener's socket says.
PacketWriter WriterTo(Authenticator auth, const Config& config, PacketStreamPtr socket, NetAddr to,
                      IpAddr from = {}) {
  return PacketWriter(std::move(auth), PacketHeader::New(config.header),
                      [socket = std::move(socket), to = std::move(to), from](ByteView datagram) {
                        return socket->WriteFrom(datagram, to, from);
                      });
}

// A system's default socket buffer holds a small part of a receive window, and a peer may send a
// window at once: what overflows it is lost before it is read, and costs a retransmission. The
// sending side gets the same room, so that a full pass of segments is queued rather than refused.
void SizeSocketBuffers(PacketStream& socket, const Config& config) {
  auto* const system = FindUpstream<SocketPacketStream>(socket);
  if (system == nullptr) return;
  constexpr uint64_t kLargest = 16 << 20;
  constexpr uint64_t kLargestOverhead = 64;  // header, nonce and tag
  const uint64_t window = uint64_t(config.DownlinkWindow()) * (config.Mtu() + kLargestOverhead);
  platform::SetBufferSizes(system->handle(), int(std::min(window, kLargest)));
}

enum class Stranger { kOpens, kIgnored, kLost };

// What a segment of a conversation that the listener doesn't know means. Only data or a ping opens
// one, and only while its sender has had nothing acknowledged: past that, the conversation was
// another listener's, as before a restart, and can't go on here. Acknowledgements and the like
// answer a conversation and open none.
Stranger Classify(const Segment& segment) {
  if (const auto* data = std::get_if<DataSegment>(&segment)) {
    return data->sending_next == 0 ? Stranger::kOpens : Stranger::kLost;
  }
  const auto* command = std::get_if<CommandSegment>(&segment);
  if (command == nullptr || command->command != kCommandPing) return Stranger::kIgnored;
  return command->sending_next == 0 && command->receiving_next == 0 ? Stranger::kOpens
                                                                    : Stranger::kLost;
}

}  // namespace

Result<ConnPtr> Dial(PacketStreamPtr socket, NetAddr remote, const Config& config,
                     Conn::Clock clock) {
  TRY(config.Check());
  Authenticator sealer = TRY(Authenticator::New(config));
  Authenticator opener = TRY(Authenticator::New(config));
  SizeSocketBuffers(*socket, config);
  const uint16_t conv = uint16_t(Conversations().fetch_add(1) + 1);
  const ConnPtr conn = Conn::New(
      socket->LocalAddr(), remote, conv, [socket] { socket->Close(); },
      WriterTo(std::move(sealer), config, socket, remote), config, std::move(clock));
  const std::weak_ptr<Conn> weak = conn;
  if (!Spawn(
          [weak, socket, remote,
           reader = PacketReader(std::move(opener), PacketHeader::New(config.header))]() mutable {
            while (true) {
              Result<Packet> packet = socket->ReadPacket();
              if (!packet) {
                // Refusals and the like are reported to whoever reads next; they end nothing.
                if (packet.error().Is(kErrClosed)) return;
                Yield();
                continue;
              }
              const ConnPtr self = weak.lock();
              if (self == nullptr) return;
              if (packet->addr != remote) continue;
              self->Input(reader.Read(packet->data.span()));
            }
          })) {
    conn->Terminate();
    return Fail("mkcp: no task for the reader");
  }
  return conn;
}

Result<ListenerPtr> Listener::Listen(PacketStreamPtr socket, const Config& config,
                                     Conn::Clock clock) {
  TRY(config.Check());
  PacketReader reader(TRY(Authenticator::New(config)), PacketHeader::New(config.header));
  SizeSocketBuffers(*socket, config);
  auto listener = std::make_shared<Listener>(PassKey{}, std::move(socket), config,
                                             std::move(reader), std::move(clock));
  const std::weak_ptr<Listener> weak = listener;
  (void)listener->tasks_.Spawn([weak, socket = listener->socket_] {
    while (true) {
      Result<Packet> packet = socket->ReadPacket();
      const ListenerPtr self = weak.lock();
      if (self == nullptr) return;
      if (!packet && !packet.error().Is(kErrClosed)) {
        Yield();
        continue;
      }
      if (!packet) return self->Close();
      self->Receive(std::move(*packet));
    }
  });
  return listener;
}

Listener::~Listener() {
  tasks_.Cancel();
  socket_->Close();
}

void Listener::Receive(Packet packet) {
  std::vector<Segment> segments = reader_.Read(packet.data.span());
  if (segments.empty()) return;
  const uint16_t conv = ConversationOf(segments.front());
  const std::string key = packet.addr.ToString() + "/" + std::to_string(conv);
  ConnPtr conn;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    if (const auto found = sessions_.find(key); found != sessions_.end()) conn = found->second;
    const Stranger stranger = conn == nullptr ? Classify(segments.front()) : Stranger::kOpens;
    if (stranger == Stranger::kIgnored) return;
    if (conn == nullptr && stranger == Stranger::kOpens) {
      if (backlog_.size() >= kMaxBacklog) return;
      Result<Authenticator> sealer = Authenticator::New(config_);
      if (!sealer) return;
      const std::weak_ptr<Listener> weak = weak_from_this();
      auto forget = std::make_shared<const Conn*>(nullptr);
      conn = Conn::New(
          socket_->LocalAddr(), packet.addr, conv,
          [weak, key, forget] {
            if (const ListenerPtr self = weak.lock()) self->Forget(key, *forget);
          },
          WriterTo(std::move(*sealer), config_, socket_, packet.addr, packet.local), config_,
          clock_);
      *forget = conn.get();
      sessions_[key] = conn;
      backlog_.push_back(conn);
      acceptable_.NotifyAll();
    }
  }
  if (conn != nullptr) return conn->Input(std::move(segments));
  // Told that the conversation is over, the peer ends it within seconds rather than sending into
  // it until its silence runs out.
  if (Result<Authenticator> sealer = Authenticator::New(config_)) {
    (void)WriterTo(std::move(*sealer), config_, socket_, packet.addr, packet.local)
        .WriteSegment(CommandSegment{.conv = conv, .command = kCommandTerminate});
  }
}

void Listener::Forget(const std::string& key, const Conn* conn) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(key);
  if (found != sessions_.end() && found->second.get() == conn) sessions_.erase(found);
}

Result<StreamPtr> Listener::Accept() {
  std::unique_lock lock(mutex_);
  acceptable_.Wait(lock, [&] { return closed_ || !backlog_.empty(); });
  if (closed_) return Fail(kErrClosed);
  ConnPtr conn = std::move(backlog_.front());
  backlog_.pop_front();
  return StreamPtr(std::move(conn));
}

void Listener::Close() {
  std::map<std::string, ConnPtr> sessions;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    sessions = std::move(sessions_);
    sessions_.clear();
    backlog_.clear();
    acceptable_.NotifyAll();
  }
  tasks_.Cancel();
  socket_->Close();
  for (auto& [key, conn] : sessions) conn->Terminate();
}

}  // namespace kestrune::mkcp
