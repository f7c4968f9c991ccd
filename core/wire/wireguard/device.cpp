#include "core/wire/wireguard/device.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "core/runtime/channel.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/ipstack/packet_queue.h"
#include "core/wire/wireguard/config.h"
#include "core/wire/wireguard/obfuscation.h"
#include "core/wire/wireguard/replay.h"
#include "platform/random.h"

namespace kestrune::wireguard {
namespace {

constexpr size_t kMaxStaged = 128;
constexpr size_t kInboundQueue = 1024;
constexpr TimePoint kOff = kNoDeadline;

std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  StoreLittleEndian<uint64_t>(MutableBytes(nonce).subspan(4), counter);
  return nonce;
}

// The destination, or the source, of an IP packet; none for what is no IP packet.
IpAddr PacketAddress(ByteView packet, bool destination) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20)
    return IpAddr::FromBytes(packet.subspan(destination ? 16 : 12, 4));
  if (version == 6 && packet.size() >= 40)
    return IpAddr::FromBytes(packet.subspan(destination ? 24 : 8, 16));
  return {};
}

// The length that the packet's own header gives, or none when it claims more than is there.
std::optional<size_t> PacketLength(ByteView packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  size_t length = 0;
  if (version == 4 && packet.size() >= 20) {
    length = LoadBigEndian<uint16_t>(packet.subspan(2));
    if (length < 20) return std::nullopt;
  } else if (version == 6 && packet.size() >= 40) {
    length = 40 + size_t(LoadBigEndian<uint16_t>(packet.subspan(4)));
  } else {
    return std::nullopt;
  }
  if (length > packet.size()) return std::nullopt;
  return length;
}

struct Keypair {
  Keypair(const SessionKeys& keys, uint32_t local, uint32_t remote, bool by_us,
          const Obfuscation& obfuscation)
      : framing(obfuscation),
        send(*crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, keys.send)),
        receive(*crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, keys.receive)),
        local_index(local),
        remote_index(remote),
        created(Now()),
        initiator(by_us) {}

  // The variant's settings as they were when the session began, for sending without the lock.
  const Obfuscation framing;
  std::mutex send_mutex;
  crypto::Aead send;
  std::mutex receive_mutex;
  crypto::Aead receive;
  ReplayWindow replay;
  std::atomic<uint64_t> send_counter = 0;
  const uint32_t local_index;
  const uint32_t remote_index;
  const TimePoint created;
  const bool initiator;
  bool sent_extra_initiation = false;  // under the device's lock
};
using KeypairPtr = std::shared_ptr<Keypair>;

struct Peer {
  RemoteKeys keys;
  std::optional<AddrPort> endpoint;
  Duration keepalive{};
  std::vector<IpPrefix> allowed;

  // The handshake that we started, while it waits for its response.
  std::optional<HandshakeState> handshake;
  MacBytes last_mac1{};  // of the last handshake message to it, which a cookie reply answers
  std::optional<MacBytes> cookie;
  TimePoint cookie_time{};
  TimePoint last_initiation_sent = kExpired;
  int retries = 0;
  // Of the initiations that the peer started.
  Timestamp last_timestamp{};
  TimePoint last_initiation_taken = kExpired;

  KeypairPtr current;
  KeypairPtr previous;
  KeypairPtr next;  // ours as a responder, until the peer uses it
  std::deque<Buffer> staged;

  TimePoint retransmit_at = kOff;
  TimePoint send_keepalive_at = kOff;
  TimePoint new_handshake_at = kOff;
  TimePoint zero_keys_at = kOff;
  TimePoint persistent_at = kOff;
};
using PeerPtr = std::shared_ptr<Peer>;

struct Outgoing {
  Buffer datagram;
  AddrPort to;
  // What goes to the same peer before it.
  Junk junk;
};
using Outbox = std::vector<Outgoing>;

class DeviceImpl;

class TunSide final : public ipstack::PacketDevice {
 public:
  explicit TunSide(std::shared_ptr<DeviceImpl> device, size_t mtu)
      : device_(std::move(device)), mtu_(mtu) {}

  Result<Buffer> ReadPacket() override;
  Result<size_t> ReadPackets(std::span<Buffer> packets) override;
  Status WritePacket(ByteView packet) override;
  void Close() override;
  size_t Mtu() const override { return mtu_; }

 private:
  const std::shared_ptr<DeviceImpl> device_;
  const size_t mtu_;
};

class DeviceImpl final : public Device, public std::enable_shared_from_this<DeviceImpl> {
 public:
  explicit DeviceImpl(DeviceOptions options)
      : options_(std::move(options)), inbound_(kInboundQueue) {
    tick_ = std::clamp<Duration>(options_.timings.rekey_timeout / 20, 10ms, 100ms);
  }

  Status SetConfig(std::string_view text) override {
    const DeviceConfig config = TRY(ParseConfig(text));
    Outbox outbox;
    AddrPort towards;
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrClosed);
      if (!config.variant.empty()) {
        if (!options_.obfuscated) {
          return Fail("unknown device key {}", Quote(config.variant.front().first));
        }
        Obfuscation changed = obfuscation_;
        for (const auto& [key, value] : config.variant) TRY(changed.Set(key, value));
        TRY(changed.Validate(options_.timings.rekey_timeout));
        obfuscation_ = std::move(changed);
      }
      if (config.private_key) SetIdentity(*config.private_key);
      if (config.listen_port) listen_port_ = *config.listen_port;
      if (config.replace_peers) {
        for (const PeerPtr& peer : peers_) Forget(*peer);
        peers_.clear();
      }
      for (const PeerConfig& change : config.peers) TRY(ApplyPeer(change, outbox));
      for (const PeerPtr& peer : peers_) {
        if (peer->endpoint && !towards.IsValid()) towards = *peer->endpoint;
      }
      // A device that is never configured costs no tasks: a subscription may hold many.
      if (!started_) {
        started_ = true;
        group_.Spawn([this] { ReadLoop(); });
        group_.Spawn([this] { TickLoop(); });
      }
    }
    if (outbox.empty()) {
      // The socket is there from the start, so that a peer can reach us first.
      if (Result<PacketStreamPtr> socket = Socket(towards); !socket && options_.on_socket_error) {
        options_.on_socket_error(socket.error());
      }
    }
    Flush(outbox);
    return {};
  }

  void SetReserved(const Reserved& reserved) override {
    const std::lock_guard lock(mutex_);
    reserved_ = reserved;
  }

  void SetReservedFor(const AddrPort& address, const Reserved& reserved) override {
    const std::lock_guard lock(mutex_);
    reserved_by_address_[address.Unmap()] = reserved;
  }

  ipstack::PacketDevicePtr Tun() override {
    return std::make_shared<TunSide>(shared_from_this(), options_.mtu);
  }

  void Close() override {
    PacketStreamPtr socket;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      socket = std::exchange(socket_, nullptr);
      for (const PeerPtr& peer : peers_) Forget(*peer);
      peers_.clear();
      if (identity_) crypto::Wipe(identity_->private_key);
    }
    group_.Cancel();
    if (socket) socket->Close();
    inbound_.Close();
    group_.Wait();
  }

  // The IP side.
  Result<Buffer> ReadInbound() {
    Result<Buffer> packet = inbound_.Receive();
    if (!packet) return Fail(kErrClosed);
    return packet;
  }
  Result<size_t> ReadInbound(std::span<Buffer> packets) {
    return ipstack::ReceivePackets(inbound_, packets);
  }
  void CloseInbound() { inbound_.Close(); }
  Status Send(ByteView packet);

 private:
  // Everything below that takes `Outbox&` runs under mutex_, and leaves what it sends there.

  void SetIdentity(const Key& private_key) {
    if (identity_ && identity_->private_key == private_key) return;
    identity_ = MakeIdentity(private_key);
    for (const PeerPtr& peer : peers_) {
      ClearSessions(*peer);
      peer->keys = MakeRemoteKeys(*identity_, peer->keys.public_key, peer->keys.preshared);
    }
  }

  Status ApplyPeer(const PeerConfig& change, Outbox& outbox) {
    auto found = std::find_if(peers_.begin(), peers_.end(), [&](const PeerPtr& peer) {
      return peer->keys.public_key == change.public_key;
    });
    if (change.remove) {
      if (found != peers_.end()) {
        Forget(**found);
        peers_.erase(found);
      }
      return {};
    }
    if (found == peers_.end()) {
      if (change.update_only) return {};
      if (identity_ && change.public_key == identity_->public_key) {
        return Fail("a peer may not have the device's own public key");
      }
      auto peer = std::make_shared<Peer>();
      peer->keys.public_key = change.public_key;
      peers_.push_back(peer);
      found = std::prev(peers_.end());
      RekeyPeer(*peer, Key{});
    }
    Peer& peer = **found;
    if (change.preshared) RekeyPeer(peer, *change.preshared);
    if (change.endpoint) peer.endpoint = change.endpoint->Unmap();
    if (change.replace_allowed_ips) peer.allowed.clear();
    for (const IpPrefix& prefix : change.allowed_ips) {
      peer.allowed.push_back(IpPrefix(prefix.addr().Unmap(), prefix.addr().Is4In6()
                                                                 ? std::max(prefix.bits() - 96, 0)
                                                                 : prefix.bits()));
    }
    if (change.keepalive) {
      const bool was_off = peer.keepalive == Duration::zero();
      peer.keepalive = *change.keepalive;
      // A peer that is kept alive is reached at once, as it would be by the first keepalive.
      if (was_off && peer.keepalive > Duration::zero()) SendKeepalive(peer, outbox);
    }
    return {};
  }

  void RekeyPeer(Peer& peer, const Key& preshared) {
    if (identity_) {
      peer.keys = MakeRemoteKeys(*identity_, peer.keys.public_key, preshared);
    } else {
      peer.keys.preshared = preshared;
    }
  }

  void ClearSessions(Peer& peer) {
    for (KeypairPtr* keypair : {&peer.current, &peer.previous, &peer.next}) {
      if (*keypair) indexes_.erase((*keypair)->local_index);
      keypair->reset();
    }
    if (peer.handshake) indexes_.erase(peer.handshake->local_index);
    peer.handshake.reset();
    peer.retransmit_at = peer.send_keepalive_at = peer.new_handshake_at = kOff;
  }

  void Forget(Peer& peer) {
    ClearSessions(peer);
    peer.staged.clear();
  }

  uint32_t NewIndex(const PeerPtr& peer, const KeypairPtr& keypair) {
    while (true) {
      const uint32_t index = uint32_t(platform::FastRandom());
      if (indexes_.emplace(index, Slot{peer, keypair}).second) return index;
    }
  }

  Duration Jitter() const {
    return Duration(platform::RandomBelow(uint64_t(options_.timings.jitter.count())));
  }

  bool Usable(const KeypairPtr& keypair, TimePoint now) const {
    return keypair && now - keypair->created < options_.timings.reject_after_time &&
           keypair->send_counter.load(std::memory_order_relaxed) <
               options_.timings.reject_after_messages;
  }

  PeerPtr Route(const IpAddr& destination) const {
    PeerPtr best;
    int best_bits = -1;
    const IpAddr address = destination.Unmap();
    for (const PeerPtr& peer : peers_) {
      for (const IpPrefix& prefix : peer->allowed) {
        if (prefix.bits() > best_bits && prefix.Contains(address)) {
          best = peer;
          best_bits = prefix.bits();
        }
      }
    }
    return best;
  }

  PeerPtr Owner(const Peer& peer) const {
    for (const PeerPtr& candidate : peers_) {
      if (candidate.get() == &peer) return candidate;
    }
    return nullptr;
  }

  Buffer Framed(MessageType type, ByteView message) {
    const size_t prefix = obfuscation_.PrefixSize(type);
    Buffer datagram(prefix + message.size());
    platform::FillRandom(datagram.span().first(prefix));
    CopyBytes(datagram.span().subspan(prefix), message);
    return datagram;
  }

  void SendInitiation(Peer& peer, bool retry, Outbox& outbox) {
    const TimePoint now = Now();
    if (!identity_ || !peer.endpoint) return;
    if (!retry) {
      if (now - peer.last_initiation_sent < options_.timings.rekey_timeout) return;
      peer.retries = 0;
    }
    if (peer.handshake) indexes_.erase(peer.handshake->local_index);
    HandshakeState state;
    const PeerPtr owner = Owner(peer);
    const uint32_t index = NewIndex(owner, nullptr);
    Result<std::array<uint8_t, kInitiationSize>> message = CreateInitiation(
        *identity_, peer.keys, obfuscation_.Header(kInitiation), index, Now64N(), state);
    if (!message) {
      indexes_.erase(index);
      LogError(fmt::format("handshake initiation: {}", message.error()));
      return;
    }
    const bool cookie_fresh =
        peer.cookie && now - peer.cookie_time < options_.timings.cookie_lifetime;
    peer.last_mac1 =
        WriteMacs(*message, peer.keys.mac1_key, cookie_fresh ? peer.cookie : std::nullopt);
    peer.handshake = state;
    peer.last_initiation_sent = now;
    peer.retransmit_at = now + options_.timings.rekey_timeout + Jitter();
    for (Bytes& signature : obfuscation_.Signatures(now, datagrams_sent_)) {
      outbox.push_back({Buffer::CopyOf(signature), *peer.endpoint});
    }
    outbox.push_back({Framed(kInitiation, *message), *peer.endpoint, obfuscation_.junk()});
    AnyAuthenticatedSent(peer, now);
    LogVerbose(retry ? "resending handshake initiation" : "sending handshake initiation");
  }

  // A transport message under the peer's current key pair, or none when there is none to use.
  std::optional<Buffer> Seal(Keypair& keypair, ByteView packet) {
    const uint64_t counter = keypair.send_counter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= options_.timings.reject_after_messages) return std::nullopt;
    size_t padded = packet.size();
    if (!packet.empty()) {
      padded = (packet.size() + 15) / 16 * 16;
      padded = std::max(packet.size(), std::min(padded, options_.mtu));
    }
    const size_t prefix = keypair.framing.PrefixSize(kTransport);
    Buffer datagram(prefix + kTransportHeaderSize + padded + crypto::Aead::kTagSize);
    const MutableBytes out = datagram.span();
    platform::FillRandom(out.first(prefix));
    const MutableBytes message = out.subspan(prefix);
    StoreLittleEndian<uint32_t>(message, keypair.framing.Header(kTransport));
    StoreLittleEndian<uint32_t>(message.subspan(4), keypair.remote_index);
    StoreLittleEndian<uint64_t>(message.subspan(8), counter);
    const MutableBytes body = message.subspan(kTransportHeaderSize, padded);
    CopyBytes(body, packet);
    std::fill(body.begin() + packet.size(), body.end(), 0);
    {
      const std::lock_guard lock(keypair.send_mutex);
      keypair.send.Seal(message.subspan(kTransportHeaderSize), CounterNonce(counter), body);
    }
    return datagram;
  }

  void SendKeepalive(Peer& peer, Outbox& outbox) {
    const TimePoint now = Now();
    if (!Usable(peer.current, now) || !peer.endpoint) {
      if (peer.staged.empty()) peer.staged.emplace_back();
      SendInitiation(peer, false, outbox);
      return;
    }
    if (std::optional<Buffer> datagram = Seal(*peer.current, {})) {
      outbox.push_back({std::move(*datagram), *peer.endpoint});
      AnyAuthenticatedSent(peer, now);
    }
  }

  void SendStaged(Peer& peer, Outbox& outbox) {
    const TimePoint now = Now();
    bool data = false;
    while (!peer.staged.empty() && Usable(peer.current, now) && peer.endpoint) {
      Buffer packet = std::move(peer.staged.front());
      peer.staged.pop_front();
      if (std::optional<Buffer> datagram = Seal(*peer.current, packet.view())) {
        outbox.push_back({std::move(*datagram), *peer.endpoint});
        data = data || !packet.empty();
      }
    }
    AnyAuthenticatedSent(peer, now);
    if (data) DataSent(peer, now);
  }

  void Stage(Peer& peer, ByteView packet) {
    if (peer.staged.size() >= kMaxStaged) peer.staged.pop_front();
    peer.staged.push_back(Buffer::CopyOf(packet));
  }

  void AnyAuthenticatedSent(Peer& peer, TimePoint now) {
    peer.send_keepalive_at = kOff;
    if (peer.keepalive > Duration::zero()) peer.persistent_at = now + peer.keepalive;
  }
  void DataSent(Peer& peer, TimePoint now) {
    if (peer.new_handshake_at == kOff) {
      peer.new_handshake_at =
          now + options_.timings.keepalive_timeout + options_.timings.rekey_timeout + Jitter();
    }
  }
  void AnyAuthenticatedReceived(Peer& peer, TimePoint now) {
    peer.new_handshake_at = kOff;
    if (peer.keepalive > Duration::zero()) peer.persistent_at = now + peer.keepalive;
  }
  void DataReceived(Peer& peer, TimePoint now) {
    if (peer.send_keepalive_at == kOff) {
      peer.send_keepalive_at = now + options_.timings.keepalive_timeout;
    }
  }

  void SessionStarted(Peer& peer, TimePoint now) {
    peer.zero_keys_at = now + 3 * options_.timings.reject_after_time;
  }

  void Roam(Peer& peer, const AddrPort& source) {
    if (peer.endpoint != source) {
      if (peer.endpoint) LogVerbose(fmt::format("peer moved to {}", source));
      peer.endpoint = source;
    }
  }

  // Incoming datagrams, on the reading task.
  void Receive(Buffer datagram, const AddrPort& source) {
    if (!options_.obfuscated && datagram.size() > 3) {
      std::fill_n(datagram.data() + 1, 3, 0);
    }
    const std::optional<DatagramKind> kind = [&] {
      const std::lock_guard lock(mutex_);
      return obfuscation_.Classify(datagram.view());
    }();
    if (!kind) return;
    const size_t offset = size_t(kind->message.data() - datagram.data());
    if (kind->type == kTransport) {
      datagram.Advance(offset);
      return ReceiveTransport(std::move(datagram), source);
    }
    Outbox outbox;
    {
      const std::lock_guard lock(mutex_);
      if (closed_ || !identity_) return;
      switch (kind->type) {
        case kInitiation:
          ReceiveInitiation(kind->message, source, outbox);
          break;
        case kResponse:
          ReceiveResponse(kind->message, source, outbox);
          break;
        case kCookieReply:
          ReceiveCookie(kind->message);
          break;
        default:
          break;
      }
    }
    Flush(outbox);
  }

  void ReceiveInitiation(ByteView message, const AddrPort& source, Outbox& outbox) {
    if (!CheckMac1(message, identity_->mac1_key)) return;
    Result<SeenInitiation> seen = ConsumeInitiation(message, *identity_);
    if (!seen) return;
    const auto found = std::find_if(peers_.begin(), peers_.end(), [&](const PeerPtr& peer) {
      return peer->keys.public_key == seen->state.remote_static;
    });
    if (found == peers_.end()) return;
    const PeerPtr& peer = *found;
    const TimePoint now = Now();
    if (seen->timestamp <= peer->last_timestamp ||
        now - peer->last_initiation_taken < options_.timings.initiation_spacing) {
      return;
    }
    HandshakeState state = seen->state;
    SessionKeys keys;
    const uint32_t index = NewIndex(peer, nullptr);
    Result<std::array<uint8_t, kResponseSize>> response =
        CreateResponse(peer->keys, obfuscation_.Header(kResponse), index, state, keys);
    if (!response) {
      indexes_.erase(index);
      return;
    }
    peer->last_timestamp = seen->timestamp;
    peer->last_initiation_taken = now;
    const bool cookie_fresh =
        peer->cookie && now - peer->cookie_time < options_.timings.cookie_lifetime;
    peer->last_mac1 =
        WriteMacs(*response, peer->keys.mac1_key, cookie_fresh ? peer->cookie : std::nullopt);
    if (peer->next) indexes_.erase(peer->next->local_index);
    peer->next = std::make_shared<Keypair>(keys, index, state.remote_index, false, obfuscation_);
    indexes_[index] = Slot{peer, peer->next};
    crypto::Wipe(keys.send);
    crypto::Wipe(keys.receive);
    Roam(*peer, source);
    SessionStarted(*peer, now);
    AnyAuthenticatedReceived(*peer, now);
    outbox.push_back({Framed(kResponse, *response), source});
    AnyAuthenticatedSent(*peer, now);
    LogVerbose("answered a handshake initiation");
  }

  void ReceiveResponse(ByteView message, const AddrPort& source, Outbox& outbox) {
    if (!CheckMac1(message, identity_->mac1_key)) return;
    const auto slot = indexes_.find(ReceiverIndex(kResponse, message));
    if (slot == indexes_.end() || slot->second.keypair) return;
    const PeerPtr peer = slot->second.peer.lock();
    if (!peer || !peer->handshake || peer->handshake->local_index != slot->first) return;
    HandshakeState state = *peer->handshake;
    Result<SessionKeys> keys = ConsumeResponse(message, *identity_, peer->keys, state);
    if (!keys) return;
    const TimePoint now = Now();
    peer->handshake.reset();
    if (peer->next) indexes_.erase(peer->next->local_index);
    peer->next.reset();
    if (peer->previous) indexes_.erase(peer->previous->local_index);
    peer->previous = std::move(peer->current);
    peer->current =
        std::make_shared<Keypair>(*keys, state.local_index, state.remote_index, true, obfuscation_);
    slot->second.keypair = peer->current;
    crypto::Wipe(keys->send);
    crypto::Wipe(keys->receive);
    peer->retransmit_at = kOff;
    peer->retries = 0;
    Roam(*peer, source);
    SessionStarted(*peer, now);
    AnyAuthenticatedReceived(*peer, now);
    LogVerbose("handshake complete");
    // The responder uses the new keys once it has seen them used.
    if (peer->staged.empty()) peer->staged.emplace_back();
    SendStaged(*peer, outbox);
  }

  void ReceiveCookie(ByteView message) {
    const auto slot = indexes_.find(ReceiverIndex(kCookieReply, message));
    if (slot == indexes_.end()) return;
    const PeerPtr peer = slot->second.peer.lock();
    if (!peer) return;
    Result<MacBytes> cookie = OpenCookieReply(message, peer->keys.cookie_key, peer->last_mac1);
    if (!cookie) return;
    peer->cookie = *cookie;
    peer->cookie_time = Now();
    LogVerbose("received a cookie");
  }

  void ReceiveTransport(Buffer message, const AddrPort& source) {
    PeerPtr peer;
    KeypairPtr keypair;
    {
      const std::lock_guard lock(mutex_);
      const auto slot = indexes_.find(ReceiverIndex(kTransport, message.view()));
      if (slot == indexes_.end() || !slot->second.keypair) return;
      peer = slot->second.peer.lock();
      keypair = slot->second.keypair;
    }
    if (!peer || Now() - keypair->created >= options_.timings.reject_after_time) return;
    const uint64_t counter = LoadLittleEndian<uint64_t>(message.view().subspan(8));
    const MutableBytes sealed = message.span().subspan(kTransportHeaderSize);
    {
      const std::lock_guard lock(keypair->receive_mutex);
      if (!keypair->receive.Open(sealed, CounterNonce(counter), sealed)) return;
      if (!keypair->replay.Accept(counter, options_.timings.reject_after_messages)) return;
    }
    const size_t plain_size = sealed.size() - crypto::Aead::kTagSize;
    Outbox outbox;
    bool deliver = false;
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return;
      const TimePoint now = Now();
      if (keypair == peer->next) {
        if (peer->previous) indexes_.erase(peer->previous->local_index);
        peer->previous = std::move(peer->current);
        peer->current = std::move(peer->next);
        SendStaged(*peer, outbox);
      }
      Roam(*peer, source);
      AnyAuthenticatedReceived(*peer, now);
      if (plain_size > 0) DataReceived(*peer, now);
      const Timings& timings = options_.timings;
      if (keypair->initiator && keypair == peer->current && !keypair->sent_extra_initiation &&
          now - keypair->created >
              timings.reject_after_time - timings.keepalive_timeout - timings.rekey_timeout) {
        keypair->sent_extra_initiation = true;
        SendInitiation(*peer, false, outbox);
      }
      if (plain_size > 0) {
        const ByteView plain = message.view().subspan(kTransportHeaderSize, plain_size);
        const std::optional<size_t> length = PacketLength(plain);
        const IpAddr from = length ? PacketAddress(plain, false) : IpAddr();
        deliver =
            length && std::any_of(peer->allowed.begin(), peer->allowed.end(),
                                  [&](const IpPrefix& prefix) { return prefix.Contains(from); });
        if (deliver) {
          message.Advance(kTransportHeaderSize);
          message.Truncate(*length);
        }
      }
    }
    Flush(outbox);
    if (deliver) (void)inbound_.TrySend(std::move(message));
  }

  void ReadLoop() {
    const Context& ctx = group_.context();
    while (!ctx.IsDone()) {
      if (!socket_ready_.Wait(ctx)) return;
      PacketStreamPtr socket;
      {
        const std::lock_guard lock(mutex_);
        socket = socket_;
      }
      // The signal is set exactly while there is a socket: both change together under the lock.
      if (!socket) continue;
      Result<Packet> packet = socket->ReadPacket();
      if (!packet) {
        if (ctx.IsDone()) return;
        if (options_.on_socket_error) options_.on_socket_error(packet.error());
        DropSocket(socket);
        continue;
      }
      if (!packet->addr.IsEndpoint()) continue;
      Receive(std::move(packet->data), packet->addr.endpoint().Unmap());
    }
  }

  void DropSocket(const PacketStreamPtr& socket) {
    {
      const std::lock_guard lock(mutex_);
      if (socket_ != socket) return;
      socket_ = nullptr;
      socket_ready_.Reset();
    }
    socket->Close();
  }

  Result<PacketStreamPtr> Socket(const AddrPort& towards) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrClosed);
      if (socket_) return socket_;
    }
    const std::lock_guard opening(open_mutex_);
    uint16_t port = 0;
    {
      const std::lock_guard lock(mutex_);
      if (socket_) return socket_;
      port = listen_port_;
    }
    PacketStreamPtr socket = TRY(options_.open_socket(group_.context(), towards, port));
    {
      const std::lock_guard lock(mutex_);
      if (closed_) {
        socket->Close();
        return Fail(kErrClosed);
      }
      socket_ = socket;
      socket_ready_.Set();
    }
    return socket;
  }

  // Sends what the locked steps left, with no lock held: a socket may make us wait.
  void Flush(Outbox& outbox) {
    if (outbox.empty()) return;
    Result<PacketStreamPtr> socket = Socket(outbox.front().to);
    if (!socket) {
      if (options_.on_socket_error && !socket.error().Is(kErrClosed)) {
        options_.on_socket_error(socket.error());
      }
      return;
    }
    // A datagram that can't go is lost, as on any link; the socket stays, and with it the port
    // that the peers know.
    const auto send = [&](ByteView datagram, const AddrPort& to) {
      if (Status sent = (*socket)->WriteTo(datagram, to); !sent) {
        if (options_.on_socket_error) options_.on_socket_error(sent.error());
        return false;
      }
      datagrams_sent_.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    Bytes junk;
    for (Outgoing& item : outbox) {
      for (uint32_t i = 0; i < item.junk.count; ++i) {
        // The rest of the run would fail as this one did.
        if (!send(item.junk.Make(junk), item.to)) break;
      }
      if (!options_.obfuscated && item.datagram.size() > 3) {
        Reserved reserved;
        {
          const std::lock_guard lock(mutex_);
          const auto found = reserved_by_address_.find(item.to);
          reserved = found != reserved_by_address_.end() ? found->second : reserved_;
        }
        CopyBytes(item.datagram.span().subspan(1, 3), reserved);
      }
      send(item.datagram.view(), item.to);
    }
  }

  void TickLoop() {
    const Context& ctx = group_.context();
    while (Sleep(ctx, tick_)) {
      Outbox outbox;
      {
        const std::lock_guard lock(mutex_);
        if (closed_) return;
        const TimePoint now = Now();
        for (const PeerPtr& peer : peers_) Tick(*peer, now, outbox);
      }
      Flush(outbox);
    }
  }

  void Tick(Peer& peer, TimePoint now, Outbox& outbox) {
    if (peer.retransmit_at <= now) {
      peer.retransmit_at = kOff;
      if (peer.retries >= options_.timings.max_handshake_retries) {
        LogVerbose("handshake did not complete, giving up until there is more to send");
        peer.staged.clear();
        peer.send_keepalive_at = kOff;
        if (peer.handshake) indexes_.erase(peer.handshake->local_index);
        peer.handshake.reset();
      } else {
        ++peer.retries;
        SendInitiation(peer, true, outbox);
      }
    }
    if (peer.send_keepalive_at <= now) {
      peer.send_keepalive_at = kOff;
      if (Usable(peer.current, now)) SendKeepalive(peer, outbox);
    }
    if (peer.new_handshake_at <= now) {
      peer.new_handshake_at = kOff;
      LogVerbose("no reply from the peer, starting a new handshake");
      SendInitiation(peer, false, outbox);
    }
    if (peer.persistent_at <= now) {
      peer.persistent_at = kOff;
      if (peer.keepalive > Duration::zero()) SendKeepalive(peer, outbox);
    }
    if (peer.zero_keys_at <= now) {
      peer.zero_keys_at = kOff;
      ClearSessions(peer);
    }
  }

  void LogVerbose(std::string_view line) const {
    if (options_.log_verbose) options_.log_verbose(line);
  }
  void LogError(std::string_view line) const {
    if (options_.log_error) options_.log_error(line);
  }

  struct Slot {
    std::weak_ptr<Peer> peer;
    KeypairPtr keypair;  // none for a handshake under way
  };

  const DeviceOptions options_;
  Duration tick_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool started_ = false;
  std::optional<Identity> identity_;
  uint16_t listen_port_ = 0;
  Obfuscation obfuscation_;
  std::vector<PeerPtr> peers_;
  std::unordered_map<uint32_t, Slot> indexes_;
  Reserved reserved_{};
  std::unordered_map<AddrPort, Reserved> reserved_by_address_;
  std::atomic<uint64_t> datagrams_sent_ = 0;

  Mutex open_mutex_;
  PacketStreamPtr socket_;
  Event socket_ready_;
  Channel<Buffer> inbound_;
  TaskGroup group_;

  friend class TunSide;
};

Status DeviceImpl::Send(ByteView packet) {
  const IpAddr destination = PacketAddress(packet, true);
  if (!destination.IsValid()) return {};
  PeerPtr peer;
  KeypairPtr keypair;
  AddrPort endpoint;
  Outbox outbox;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    peer = Route(destination);
    if (!peer) return {};
    const TimePoint now = Now();
    if (!Usable(peer->current, now) || !peer->endpoint) {
      Stage(*peer, packet);
      if (!(peer->next && now - peer->next->created < options_.timings.rekey_timeout)) {
        SendInitiation(*peer, false, outbox);
      }
    } else {
      keypair = peer->current;
      endpoint = *peer->endpoint;
      const uint64_t sent = keypair->send_counter.load(std::memory_order_relaxed);
      if (keypair->initiator && (now - keypair->created > options_.timings.rekey_after_time ||
                                 sent > options_.timings.rekey_after_messages)) {
        SendInitiation(*peer, false, outbox);
      }
      DataSent(*peer, now);
      AnyAuthenticatedSent(*peer, now);
    }
  }
  if (keypair) {
    if (std::optional<Buffer> datagram = Seal(*keypair, packet)) {
      outbox.push_back({std::move(*datagram), endpoint});
    }
  }
  Flush(outbox);
  return {};
}

Result<Buffer> TunSide::ReadPacket() { return device_->ReadInbound(); }
Result<size_t> TunSide::ReadPackets(std::span<Buffer> packets) {
  return device_->ReadInbound(packets);
}
Status TunSide::WritePacket(ByteView packet) { return device_->Send(packet); }
void TunSide::Close() { device_->CloseInbound(); }

}  // namespace

std::shared_ptr<Device> Device::New(DeviceOptions options) {
  return MakeClosable<DeviceImpl>(std::move(options));
}

}  // namespace kestrune::wireguard
