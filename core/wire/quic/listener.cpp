// The server's end: one packet stream, the connections on it, found by the ids that they gave out,
// what a server says to packets that belong to none of them, and the clients that it handed over.
#include <unordered_map>

#include "core/wire/crypto/digest.h"
#include "core/wire/quic/core.h"
#include "core/wire/quic/handles.h"
#include "core/wire/quic/varint.h"
#include "core/wire/tls/session_ticket.h"
#include "platform/random.h"

namespace kestrune::quic {
namespace {

constexpr size_t kIdSize = 8;
constexpr size_t kMinInitialDatagram = 1200;
constexpr size_t kMaxPendingAccepts = 128;
constexpr auto kTokenLifetime = std::chrono::seconds(10);
constexpr size_t kMaxConnectionIds = 64 * 1024;
constexpr size_t kMaxHandedOver = 1024;
constexpr size_t kMaxWaitingForUpstream = 64;
constexpr auto kUpstreamDialTimeout = std::chrono::seconds(5);
constexpr auto kHandedOverIdle = std::chrono::seconds(60);

// Found by a datagram's id where it lies, with no copy of it.
struct BytesHash {
  using is_transparent = void;
  size_t operator()(ByteView bytes) const { return std::hash<std::string_view>()(AsText(bytes)); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return Same(a, b); }
};

// A client that went to Config::hand_over. What it sends waits here until the upstream's packet
// stream is open.
struct HandedOver {
  std::mutex mutex;
  PacketStreamPtr upstream;
  NetAddr address;
  std::vector<Bytes> waiting;
  TimePoint last_heard = Now();

  void Forward(ByteView datagram) {
    PacketStreamPtr packets;
    NetAddr to;
    {
      const std::lock_guard lock(mutex);
      last_heard = Now();
      if (upstream == nullptr) {
        if (waiting.size() < kMaxWaitingForUpstream) waiting.push_back(ToBytes(datagram));
        return;
      }
      packets = upstream;
      to = address;
    }
    (void)packets->WriteTo(datagram, to);
  }
};

class ListenerState final : public ConnectionIdRegistry,
                            public std::enable_shared_from_this<ListenerState> {
 public:
  ListenerState(PacketStreamPtr packets, tls::ServerConfig tls, Config config)
      : packets_(std::move(packets)), tls_(std::move(tls)), config_(std::move(config)) {
    static_key_ = config_.static_key.empty() ? platform::RandomBytes(32) : config_.static_key;
  }

  void Start() {
    auto self = shared_from_this();
    group_.Spawn([self] { self->ReadLoop(); });
  }

  Result<ConnectionPtr> Accept(const Context& ctx, bool early) {
    for (;;) {
      std::unique_lock lock(mutex_);
      TRY(ready_signal_.Wait(lock, ctx, [&] { return closed_ || !ready_.empty(); }));
      if (ready_.empty()) return Fail(kErrClosed);
      auto [core, before_handshake] = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      // One that came early is given to Accept once its handshake is done, if it ever is.
      if (before_handshake && !early && !core->WaitHandshake(ctx)) {
        TRY(ctx.Check());
        continue;
      }
      return std::make_shared<ConnectionHandle>(std::move(core));
    }
  }

  void Close() {
    std::vector<std::shared_ptr<Core>> cores;
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      for (auto& [id, core] : connections_) cores.push_back(core);
      ready_.clear();
    }
    ready_signal_.NotifyAll();
    // Each is in the table under several ids. Its close goes out before the socket does, and it
    // ends at once, since it could send nothing more.
    std::sort(cores.begin(), cores.end());
    cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
    for (auto& core : cores) {
      core->CloseWithError(0, "");
      core->FlushClose();
      core->Abandon(Error(kErrClosed));
    }
    group_.Cancel();
    packets_->Close();
  }

  NetAddr LocalAddr() const { return packets_->LocalAddr(); }

  void Register(const Bytes& id, const std::shared_ptr<Core>& core) override {
    const std::lock_guard lock(mutex_);
    if (!closed_) connections_[id] = core;
  }
  void Unregister(const Bytes& id) override {
    const std::lock_guard lock(mutex_);
    connections_.erase(id);
  }
  void HandOver(const NetAddr& client, const IpAddr& local, std::vector<Bytes> datagrams) override {
    auto handed = std::make_shared<HandedOver>();
    handed->waiting = std::move(datagrams);
    {
      const std::lock_guard lock(mutex_);
      if (closed_ || handed_over_.size() >= kMaxHandedOver) return;
      if (!handed_over_.emplace(client, handed).second) return;
    }
    auto self = shared_from_this();
    group_.Spawn([self, client, local, handed] {
      self->Relay(client, local, *handed);
      const std::lock_guard lock(self->mutex_);
      const auto found = self->handed_over_.find(client);
      if (found != self->handed_over_.end() && found->second == handed) {
        self->handed_over_.erase(found);
      }
    });
  }

  void Ready(const std::shared_ptr<Core>& core, bool early) override {
    {
      const std::lock_guard lock(mutex_);
      if (closed_ || ready_.size() >= kMaxPendingAccepts) return;
      ready_.emplace_back(core, early);
    }
    ready_signal_.NotifyAll();
  }

 private:
  // What the socket took from the system in one call is read at once, where the socket put it, and
  // each run of it for one connection goes to that connection together, under one lock and with
  // one wake-up.
  void ReadLoop() {
    constexpr size_t kBatch = 64;
    const PacketViewsTaker take = [this](std::span<PacketView> batch) {
      std::shared_ptr<Core> run_core;
      size_t run_start = 0;
      const auto flush = [&](size_t end) {
        if (run_core != nullptr) run_core->OnDatagrams(batch.subspan(run_start, end - run_start));
        run_core = nullptr;
      };
      for (size_t i = 0; i < batch.size(); ++i) {
        std::shared_ptr<Core> core = Dispatch(batch[i].data, batch[i].addr, batch[i].local);
        if (core != nullptr && core == run_core) continue;
        flush(i);
        run_core = std::move(core);
        run_start = i;
      }
      flush(batch.size());
    };
    for (;;) {
      const Status read = packets_->ReadInPlace(kBatch, take);
      if (!read) {
        if (read.error().Is(kErrTimeout)) continue;
        return;
      }
    }
  }

  // Sends the upstream what the client sent so far, and the client what the upstream answers, from
  // `local`, where the client sent to.
  void Relay(const NetAddr& client, const IpAddr& local, HandedOver& handed) {
    Result<Upstream> upstream =
        config_.hand_over(group_.context().WithTimeout(kUpstreamDialTimeout));
    if (!upstream) return;
    std::vector<Bytes> waiting;
    {
      const std::lock_guard lock(handed.mutex);
      handed.upstream = upstream->packets;
      handed.address = upstream->address;
      waiting = std::move(handed.waiting);
    }
    const CancelHook hook(group_.context(), [&] { upstream->packets->Close(); });
    for (const Bytes& datagram : waiting)
      (void)upstream->packets->WriteTo(datagram, upstream->address);
    for (;;) {
      upstream->packets->SetReadDeadline(After(kHandedOverIdle));
      Result<Packet> answer = upstream->packets->ReadPacket();
      if (answer) {
        (void)packets_->WriteFrom(answer->data.view(), client, local);
        continue;
      }
      if (!answer.error().Is(kErrTimeout)) break;
      const std::lock_guard lock(handed.mutex);
      if (Now() - handed.last_heard >= kHandedOverIdle) break;
    }
    upstream->packets->Close();
  }

  // Gives the connection that the datagram is for, for the caller to hand it to, where it has
  // one already; else does what the datagram asks, and gives null. What is said to `from` goes
  // from `local`, where the datagram was sent to.
  std::shared_ptr<Core> Dispatch(MutableBytes datagram, const NetAddr& from, const IpAddr& local) {
    const Result<PacketHeader> parsed = ParseHeader(datagram, kIdSize);
    std::shared_ptr<HandedOver> handed;
    std::shared_ptr<Core> core;
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return nullptr;
      // Whatever it is, it is the upstream's to read.
      if (!handed_over_.empty()) {
        const auto found = handed_over_.find(from);
        if (found != handed_over_.end()) handed = found->second;
      }
      if (handed == nullptr && parsed) {
        const auto found = connections_.find(parsed->dcid);
        if (found != connections_.end()) core = found->second;
      }
    }
    if (handed != nullptr) {
      handed->Forward(datagram);
      return nullptr;
    }
    if (!parsed) return nullptr;
    const PacketHeader& header = *parsed;
    if (core != nullptr) return core;
    if (!header.long_header) {
      SendStatelessReset(header, datagram.size(), from, local);
      return nullptr;
    }
    if (datagram.size() < kMinInitialDatagram) return nullptr;
    if (header.type == PacketType::kVersionNegotiation) return nullptr;
    const bool offered = std::find(config_.versions.begin(), config_.versions.end(),
                                   header.version) != config_.versions.end();
    if (!offered) {
      SendVersionNegotiation(header, from, local);
      return nullptr;
    }
    if (header.type != PacketType::kInitial || header.dcid.size() < 8) return nullptr;
    {
      // Each connection holds a few ids in the table; a flood of new ones stops here.
      const std::lock_guard lock(mutex_);
      if (connections_.size() >= kMaxConnectionIds) return nullptr;
    }

    std::optional<Bytes> original;
    if (!header.token.empty()) original = CheckToken(header.token, header.dcid, from);
    if (config_.require_address_validation && !original) {
      SendRetry(header, from, local);
      return nullptr;
    }
    CoreSettings settings;
    settings.side = tls::Side::kServer;
    settings.config = config_;
    settings.version = header.version;
    settings.packets = packets_;
    settings.peer = from;
    settings.local = local;
    settings.server_tls = tls_;
    settings.peer_cid = ToBytes(header.scid);
    settings.registry = shared_from_this();
    settings.static_key = static_key_;
    settings.local_cid = platform::RandomBytes(kIdSize);
    if (original) {
      settings.original_dcid = *original;
      settings.retry_scid = ToBytes(header.dcid);
    } else {
      settings.original_dcid = ToBytes(header.dcid);
    }
    core = std::make_shared<Core>(std::move(settings));
    Register(ToBytes(header.dcid), core);
    Register(core->local_ids_locked().front().id, core);
    core->Start();
    return core;
  }

  void SendVersionNegotiation(const PacketHeader& header, const NetAddr& to, const IpAddr& from) {
    ByteWriter writer;
    writer.U8(0xc0 | static_cast<uint8_t>(platform::FastRandom() & 0x3f));
    writer.U32(0);
    writer.Prefixed(1, header.scid);
    writer.Prefixed(1, header.dcid);
    if (!config_.negotiation_versions.empty()) {
      for (const uint32_t version : config_.negotiation_versions) writer.U32(version);
      (void)packets_->WriteFrom(writer.view(), to, from);
      return;
    }
    for (const uint32_t version : config_.versions) writer.U32(version);
    // A version that nobody speaks, so that clients see that the list can grow; never the one that
    // the client chose, which would make it ignore the list.
    uint32_t grease = (static_cast<uint32_t>(platform::FastRandom()) & 0xf0f0f0f0) | 0x0a0a0a0a;
    if (grease == header.version) grease ^= 0x10000000;
    writer.U32(grease);
    (void)packets_->WriteFrom(writer.view(), to, from);
  }

  Bytes TokenMac(ByteView address, ByteView rest) const {
    return crypto::Hmac(crypto::Hash::kSha256, static_key_, {AsBytes("retry"), address, rest});
  }

  // Holds the client's first destination id and when it was made, for this address only.
  void SendRetry(const PacketHeader& header, const NetAddr& to, const IpAddr& from) {
    const Bytes retry_scid = platform::RandomBytes(kIdSize);
    ByteWriter token;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    token.U64(static_cast<uint64_t>(now.count()));
    token.Prefixed(1, header.dcid);
    token.Prefixed(1, retry_scid);
    const std::string address = to.ToString();
    const Bytes mac = TokenMac(AsBytes(address), token.view());
    token.Put(ByteView(mac).first(16));

    ByteWriter packet;
    packet.U8(0xc0 | (LongHeaderTypeBits(header.version, PacketType::kRetry) << 4));
    packet.U32(header.version);
    packet.Prefixed(1, header.scid);
    packet.Prefixed(1, retry_scid);
    packet.Put(token.view());
    const auto tag = RetryIntegrityTag(header.version, header.dcid, packet.view());
    packet.Put(tag);
    (void)packets_->WriteFrom(packet.view(), to, from);
  }

  std::optional<Bytes> CheckToken(ByteView token, ByteView dcid, const NetAddr& from) const {
    if (token.size() < 16 + 10) return std::nullopt;
    const ByteView body = token.first(token.size() - 16);
    const std::string address = from.ToString();
    const Bytes mac = TokenMac(AsBytes(address), body);
    if (!crypto::ConstantTimeEqual(ByteView(mac).first(16), token.last(16))) return std::nullopt;
    ByteReader reader(body);
    const uint64_t made = *reader.U64();
    auto original = reader.Prefixed(1);
    auto retry_scid = original ? reader.Prefixed(1) : original;
    if (!retry_scid || !Same(*retry_scid, dcid)) return std::nullopt;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (static_cast<int64_t>(made) + kTokenLifetime.count() < now.count()) return std::nullopt;
    return ToBytes(*original);
  }

  void SendStatelessReset(const PacketHeader& header, size_t trigger_size, const NetAddr& to,
                          const IpAddr& from) {
    // Smaller than what provoked it, so that two ends can't be made to loop.
    if (trigger_size <= 22 || header.dcid.size() != kIdSize) return;
    const size_t size = std::min<size_t>(trigger_size - 1, 43);
    Bytes reset = platform::RandomBytes(size);
    reset[0] = 0x40 | (reset[0] & 0x3f);
    const Bytes mac = crypto::Hmac(crypto::Hash::kSha256, static_key_, {header.dcid});
    CopyBytes(MutableBytes(reset).last(16), ByteView(mac).first(16));
    (void)packets_->WriteFrom(reset, to, from);
  }

  const PacketStreamPtr packets_;
  const tls::ServerConfig tls_;
  const Config config_;
  Bytes static_key_;

  mutable std::mutex mutex_;
  Condition ready_signal_;
  bool closed_ = false;
  std::unordered_map<Bytes, std::shared_ptr<Core>, BytesHash, BytesEqual> connections_;
  std::deque<std::pair<std::shared_ptr<Core>, bool>> ready_;  // and whether it came early
  std::unordered_map<NetAddr, std::shared_ptr<HandedOver>> handed_over_;  // by the client's address
  TaskGroup group_;
};

class ListenerHandle final : public Listener {
 public:
  explicit ListenerHandle(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ~ListenerHandle() override { state_->Close(); }

  Result<ConnectionPtr> Accept(const Context& ctx) override { return state_->Accept(ctx, false); }
  Result<ConnectionPtr> AcceptEarly(const Context& ctx) override {
    return state_->Accept(ctx, true);
  }
  void Close() override { state_->Close(); }
  NetAddr LocalAddr() const override { return state_->LocalAddr(); }

 private:
  std::shared_ptr<ListenerState> state_;
};

}  // namespace

Bytes StaticKeyFrom(std::span<const std::string> secrets) {
  if (std::all_of(secrets.begin(), secrets.end(), [](const std::string& s) { return s.empty(); })) {
    return {};
  }
  crypto::HmacHasher hasher(crypto::Hash::kSha256, AsBytes("quic static key"));
  for (const std::string& secret : secrets) {
    ByteWriter length;
    length.U64(secret.size());
    hasher.Update(length.view()).Update(AsBytes(secret));
  }
  return hasher.Sum();
}

Result<ListenerPtr> Listen(PacketStreamPtr packets, const tls::ServerConfig& tls,
                           const Config& config) {
  if (config.versions.empty()) return Fail("quic: no versions to accept");
  WidenSocketBuffers(*packets, kListenerSocketBuffer);
  for (const uint32_t version : config.versions) {
    if (!IsKnownVersion(version)) return Fail("quic: unsupported version {:#x}", version);
  }
  tls::ServerConfig with_tickets = tls;
  // Unless the caller keeps a key, tickets last as long as the listener.
  if (with_tickets.tickets == nullptr) with_tickets.tickets = std::make_shared<tls::TicketKeys>();
  auto state = std::make_shared<ListenerState>(std::move(packets), std::move(with_tickets), config);
  state->Start();
  return std::make_shared<ListenerHandle>(std::move(state));
}

}  // namespace kestrune::quic
