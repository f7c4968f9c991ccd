#include "core/Corvane/transport/mieru/packet_underlay.h"

#include <map>
#include <unordered_set>

#include "core/Corvane/transport/mieru/receive_window.h"
#include "core/Corvane/transport/mieru/segment.h"
#include "core/Corvane/transport/tuic/congestion/cubic_sender.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/channel.h"
#include "core/runtime/socket.h"
#include "core/runtime/timer.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/padding.h"
#include "core/wire/quic/rtt_stats.h"
#include "platform/random.h"

namespace kestrune::mieru {
namespace {

constexpr size_t kNonceSize = sizeof(Nonce);
constexpr size_t kOverhead = kNonceSize + kSealedMetadataSize + kTagSize;
constexpr size_t kMaxPadding = 32;
constexpr int kMaxTransmissions = 20;
constexpr Duration kTick = 20ms;
// The time-out of a segment's first sending, before the round trip has been measured, and the
// least that a measured one comes to. Each later sending waits 1.5 times longer.
constexpr Duration kFirstTimeout = 250ms;
constexpr Duration kLeastTimeout = 200ms;
constexpr Duration kMaxTimeout = 10s;
// The congestion window counts segments as this many bytes, whatever they carry. It starts at
// kInitialWindow segments and never exceeds what a peer can receive.
constexpr quic::ByteCount kSegmentBytes = kDefaultMtu;
constexpr quic::ByteCount kInitialWindow = 32;
constexpr size_t kQueuedDatagrams = 512;

constexpr mux::Liveness kClientLiveness{
    .ping_after = 5s, .ping_patience = 10s, .idle_timeout = 30s, .carrier_holds_back = false};
// Nothing tells a server that a client has let its socket go, and a new session opens a new
// underlay from its first datagram, which authenticates on its own. So the server keeps an underlay
// without sessions no longer than the close of its last one may take to settle, and one whose
// client has been silent for 20 s not at all: a client with sessions is heard at least every few
// seconds, through its pings if nothing else. The server itself pings nobody.
constexpr mux::Liveness kServerLiveness{
    .ping_after = 10s, .ping_patience = 10s, .idle_timeout = 5s, .carrier_holds_back = false};
// A server that has let a client go authenticates its next session as a new underlay, under the
// keys of the server's own time: those of its step and of the steps either side. A client's
// underlay keeps the key of the time that it was made, so it takes new sessions only for half a
// step, while that key is surely among them, and leaves later ones to a new underlay.
constexpr int64_t kNewSessionsSeconds = kKeyStepSeconds / 2;

uint8_t RandomPadding() { return uint8_t(platform::RandomBelow(kMaxPadding + 1)); }

crypto::Aead MustAead(const Key& key) {
  return std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
}

// The session's carrier: each frame of the session's outbox is a 2-byte length and one datagram.
class Framing final : public StreamLayer {
 public:
  using StreamLayer::StreamLayer;

  // What the socket tells of an earlier datagram, as a refusal while the server restarts, stands
  // for the loss of that one, which the session makes up for as it does for any other.
  Result<size_t> Read(MutableBytes buffer) override {
    if (pending_.empty()) {
      std::array<uint8_t, kMaxDatagram> datagram;
      Result<size_t> read = inner_->Read(datagram);
      while (!read && TellsOfOneDatagram(read.error())) read = inner_->Read(datagram);
      const size_t size = TRY(read);
      ByteWriter framed;
      framed.U16(uint16_t(size)).Put(ByteView(datagram).first(size));
      pending_.Append(framed.view());
    }
    return pending_.MoveTo(buffer);
  }

  // A datagram that the system refuses to send, as a firewall's drop or a refusal from a server
  // that is away for a moment does, is as good as lost: the session resends it, and gives up on
  // its own schedule. Only a closed socket ends the session here.
  Status Write(ByteView bytes) override {
    ByteReader frames(bytes);
    while (!frames.empty()) {
      const Status sent = inner_->Write(TRY(frames.Prefixed(2)));
      if (!sent && sent.error().Is(kErrClosed)) return sent;
    }
    return {};
  }

  Status WaitReadable() override { return pending_.empty() ? inner_->WaitReadable() : Status(); }

 private:
  Buffer pending_;
};

struct Pending {
  Metadata metadata;
  Bytes payload;
  TimePoint sent;
  TimePoint due;
  int transmissions = 0;
  // Of those, the ones that went while the peer had no room: it answers them, but cannot take them.
  int beyond_window = 0;
};

struct Received {
  Metadata metadata;
  Bytes payload;
};

struct ReliableStream final : mux::StreamState {
  ReliableStream(uint32_t stream_id, bool is_open) : opened(is_open) {
    id = stream_id;
    congestion.SetRttStats(&rtt);
  }

  quic::ByteCount InFlight() const { return quic::ByteCount(unacked.size()) * kSegmentBytes; }

  bool opened;
  bool peer_closed = false;
  bool closing = false;
  uint32_t next_seq = 0;
  std::map<uint32_t, Pending> unacked;
  uint16_t peer_window = kReceiveWindow;
  uint32_t expected = 0;  // the next sequence number to deliver
  std::map<uint32_t, Received> early;
  ReceiveWindow window;
  uint16_t advertised = kReceiveWindow;
  uint32_t last_unack = 0;
  int repeated_acks = 0;
  quic::RttStats rtt;
  tuic::congestion::CubicSender congestion{false, kSegmentBytes, kInitialWindow* kSegmentBytes,
                                           kReceiveWindow* kSegmentBytes};
};

class PacketUnderlay final : public mux::Session {
 public:
  // A server's underlay checks each datagram that opens a session against `replays`.
  PacketUnderlay(StreamPtr carrier, bool client, const User& user, const Key& key,
                 std::shared_ptr<ReplayCache> replays)
      : Session(std::make_shared<Framing>(std::move(carrier)),
                client ? kClientLiveness : kServerLiveness),
        client_(client),
        user_(user.name),
        aead_(MustAead(key)),
        open_(MustAead(key)),
        replays_(std::move(replays)) {}

  static std::shared_ptr<PacketUnderlay> New(StreamPtr carrier, bool client, const User& user,
                                             const Key& key,
                                             std::shared_ptr<ReplayCache> replays = nullptr) {
    const auto underlay =
        std::make_shared<PacketUnderlay>(std::move(carrier), client, user, key, std::move(replays));
    underlay->ticker_.emplace([weak = std::weak_ptr<PacketUnderlay>(underlay)] {
      if (const auto self = weak.lock()) self->Tick();
    });
    underlay->ticker_->Reset(kTick);
    return Start(underlay);
  }

  Result<StreamPtr> OpenStream() override {
    const std::lock_guard lock(mutex_);
    TRY(CheckOpenable());
    uint32_t id = 0;
    while (id == 0 || Find(id) != nullptr) id = uint32_t(platform::FastRandom());
    live_.insert(id);
    return AddOpened(std::make_shared<ReliableStream>(id, false));
  }

  // For the server: the segment that the peer authenticated with, whose replay has been checked.
  void AcceptFirst(ByteView datagram) {
    Bytes copy(datagram.begin(), datagram.end());
    (void)Open(copy, false);
  }

 private:
  static ReliableStream& Of(mux::StreamState& stream) {
    return static_cast<ReliableStream&>(stream);
  }

  Status Receive(BufferedConn& carrier) override {
    const size_t size = LoadBigEndian<uint16_t>(TRY(carrier.Peek(2)));
    const MutableBytes datagram = TRY(carrier.Peek(2 + size)).subspan(2);
    // Strangers' and damaged datagrams are dropped: UDP has no stream to end.
    (void)Open(datagram);
    carrier.Discard(2 + size);
    return {};
  }

  Status Open(MutableBytes datagram, bool check_replay = true) {
    ByteReader reader(datagram);
    const ByteView nonce = TRY(reader.Take(kNonceSize));
    std::array<uint8_t, kMetadataSize> plain;
    if (!open_.Open(plain, nonce, TRY(reader.Take(kSealedMetadataSize)))) {
      return Fail("mieru: datagram failed authentication");
    }
    const Metadata metadata = TRY(DecodeMetadata(plain, CurrentMinute()));
    if (!metadata.SentBy(!client_)) return Fail("mieru: datagram in the wrong direction");
    TRY(reader.Skip(metadata.IsSession() ? 0 : metadata.prefix_len));
    Bytes payload;
    if (metadata.payload_len > 0) {
      const size_t at = datagram.size() - reader.remaining();
      TRY(reader.Skip(metadata.payload_len + kTagSize));
      const MutableBytes sealed =
          TRY(GatherPayload(metadata, datagram.subspan(at, metadata.payload_len + kTagSize)));
      payload = TRY(open_.OpenCopy(nonce, sealed), "mieru: datagram failed authentication");
    }
    const std::lock_guard lock(mutex_);
    // A session that has ended is forgotten, so a recording of its opening would start it again.
    if (check_replay && replays_ != nullptr && metadata.type == SegmentType::kOpenSessionRequest &&
        Find(metadata.session_id) == nullptr) {
      TRY(replays_->Add(nonce.first(16)));
    }
    Handle(metadata, std::move(payload));
    return {};
  }

  void Handle(const Metadata& metadata, Bytes payload) {
    mux::StreamState* found = Find(metadata.session_id);
    if (metadata.type == SegmentType::kOpenSessionRequest && found == nullptr) {
      if (metadata.session_id == 0 || metadata.seq != 0) return;
      auto stream = std::make_shared<ReliableStream>(metadata.session_id, true);
      if (!AddIncoming(stream)) return;
      live_.insert(stream->id);
      found = stream.get();
    }
    if (found == nullptr) {
      if (metadata.IsData()) SendOnce(SegmentType::kCloseSessionRequest, metadata.session_id, 0);
      return;
    }
    ReliableStream& stream = Of(*found);
    if (metadata.IsAck()) {
      // A client's ping: the answer shows that the server is there.
      if (TakeAck(stream, metadata) && !client_) SendAck(stream);
      return;
    }
    if (metadata.type == SegmentType::kCloseSessionResponse) return;
    if (!TakeAck(stream, metadata)) return;
    // What the reader has yet to take leaves less room: a segment beyond it is not acknowledged,
    // and its sender tries again.
    if (metadata.seq >= stream.expected && metadata.seq - stream.expected < stream.window.Room()) {
      stream.early.try_emplace(metadata.seq, Received{metadata, std::move(payload)});
    }
    while (!stream.early.empty() && stream.early.begin()->first == stream.expected) {
      const Received next = std::move(stream.early.begin()->second);
      stream.early.erase(stream.early.begin());
      ++stream.expected;
      Take(stream, next);
    }
    SendAck(stream);
  }

  // A segment in its turn.
  void Take(ReliableStream& stream, const Received& segment) {
    switch (segment.metadata.type) {
      case SegmentType::kOpenSessionRequest:
        Queue(stream, SegmentType::kOpenSessionResponse, {});
        break;
      case SegmentType::kOpenSessionResponse:
        if (segment.metadata.status == SessionStatus::kQuotaExhausted) {
          EndInput(stream, kErrQuotaExhausted);
          EndOutput(stream, kErrQuotaExhausted);
          return;
        }
        break;
      case SegmentType::kCloseSessionRequest:
        stream.peer_closed = true;
        SendOnce(SegmentType::kCloseSessionResponse, stream.id, stream.next_seq++);
        EndInput(stream, segment.metadata.status == SessionStatus::kQuotaExhausted
                             ? Error(kErrQuotaExhausted)
                             : Error(kErrEof));
        EndOutput(stream, kErrBrokenPipe);
        return;
      default:
        break;
    }
    if (segment.payload.empty() || stream.closing) return;
    if (!stream.input_end) stream.window.Queue(segment.payload.size());
    Deliver(stream, segment.payload);
  }

  // False when it acknowledged the last of a closed session, which is then gone.
  bool TakeAck(ReliableStream& stream, const Metadata& metadata) {
    if (metadata.IsSession()) return true;
    // One behind the latest came late, or is a recording played again: neither its room nor its
    // gap is the peer's now, and taken for a new first gap it would start the count anew.
    if (metadata.unack_seq < stream.last_unack) return true;
    const bool was_shut = stream.peer_window == 0;
    stream.peer_window = metadata.window;
    const uint32_t unack = metadata.unack_seq;
    TakeAcknowledged(stream, stream.unacked.lower_bound(unack));
    // The third ack that names the same first gap resends it at once. A peer without room names
    // the segment that went beyond its window, which was refused, not lost.
    if (metadata.window > 0 && metadata.IsAck() && unack == stream.last_unack &&
        !stream.unacked.empty()) {
      if (++stream.repeated_acks == 3) Lost(stream, stream.unacked.begin()->second);
    } else {
      stream.last_unack = unack;
      stream.repeated_acks = 0;
    }
    if (stream.closing && stream.unacked.empty()) {
      Finish(stream.id);
      return false;
    }
    // What the peer refused goes again as soon as it has room.
    if (was_shut && metadata.window > 0 && !stream.unacked.empty() &&
        stream.unacked.begin()->second.beyond_window > 0) {
      Transmit(stream.unacked.begin()->second);
    }
    WakeWriters();
    return true;
  }

  // What the acknowledgement up to `end` takes off the segments in flight: their round trip, which
  // only a segment sent once measures, and the growth of the window.
  void TakeAcknowledged(ReliableStream& stream, std::map<uint32_t, Pending>::iterator end) {
    if (end == stream.unacked.begin()) return;
    const TimePoint now = Now();
    const Pending& last = std::prev(end)->second;
    if (last.transmissions == 1) stream.rtt.Update(now - last.sent, Duration::zero());
    const quic::ByteCount prior_in_flight = stream.InFlight();
    for (auto it = stream.unacked.begin(); it != end; ++it) {
      stream.congestion.OnPacketAcked(it->first, kSegmentBytes, prior_in_flight, now);
    }
    stream.unacked.erase(stream.unacked.begin(), end);
    stream.congestion.MaybeExitSlowStart();
  }

  // Resends a segment that is taken for lost, and lets the window shrink for it.
  void Lost(ReliableStream& stream, Pending& pending) {
    stream.congestion.OnCongestionEvent(pending.metadata.seq, kSegmentBytes, stream.InFlight());
    Transmit(pending);
  }

  size_t SendData(mux::StreamState& state, ByteView data) override {
    ReliableStream& stream = Of(state);
    if (stream.unacked.size() >= std::max<size_t>(stream.peer_window, 1) ||
        !stream.congestion.CanSend(stream.InFlight())) {
      return 0;
    }
    if (!stream.opened) {
      stream.opened = true;
      const size_t count = std::min(data.size(), kMaxSessionPayload);
      Queue(stream, SegmentType::kOpenSessionRequest, data.first(count));
      return count;
    }
    const size_t count = std::min(data.size(), kDefaultMtu - kOverhead - 2 * kMaxPadding);
    Queue(stream, client_ ? SegmentType::kDataClientToServer : SegmentType::kDataServerToClient,
          data.first(count));
    return count;
  }

  // A window that reading has widened by a good part is told at once: a sender that it held up
  // would otherwise learn of it only when it tries again.
  void OnConsumed(mux::StreamState& state, size_t count) override {
    ReliableStream& stream = Of(state);
    stream.window.Consume(count);
    if (stream.window.Room(stream.early.size()) >= stream.advertised + kReceiveWindow / 4) {
      SendAck(stream);
    }
  }

  void OnClosed(mux::StreamState& state) override {
    ReliableStream& stream = Of(state);
    stream.window.Clear();
    if (!stream.opened || stream.peer_closed) return Finish(stream.id);
    stream.closing = true;
    Queue(stream, SegmentType::kCloseSessionRequest, {});
    Linger(stream.id);
  }

  void OnAbandoned(mux::StreamState& state) override { live_.erase(state.id); }

  // Through a session that the server still has: it answers for no other. The server pings
  // nobody, and waits for the pings of a client that falls silent as though they answered its own.
  bool SendPing() override {
    if (!client_) return true;
    for (const uint32_t id : live_) {
      mux::StreamState* const stream = Find(id);
      if (stream != nullptr && Of(*stream).opened && !Of(*stream).peer_closed) {
        SendAck(Of(*stream));
        return true;
      }
    }
    return false;
  }

  bool HasRoomForStream() const override {
    return client_ && UnixSeconds() - made_ < kNewSessionsSeconds;
  }

  void Finish(uint32_t id) {
    live_.erase(id);
    Forget(id);
  }

  // A segment that is sent until acknowledged.
  void Queue(ReliableStream& stream, SegmentType type, ByteView payload) {
    Metadata metadata{.type = type,
                      .timestamp = CurrentMinute(),
                      .session_id = stream.id,
                      .seq = stream.next_seq++,
                      .window = kReceiveWindow,
                      .payload_len = uint16_t(payload.size())};
    stream.congestion.OnPacketSent(Now(), stream.InFlight(), metadata.seq, kSegmentBytes, true);
    Pending& pending = stream.unacked[metadata.seq];
    pending.metadata = metadata;
    pending.payload.assign(payload.begin(), payload.end());
    Transmit(pending);
  }

  // From the measured round trip as TCP reckons it (RFC 6298), once there is a measurement.
  static Duration RetransmissionTimeout(const quic::RttStats& rtt) {
    if (!rtt.has_sample()) return kFirstTimeout;
    return std::max(rtt.smoothed() + 4 * rtt.mean_deviation(), kLeastTimeout);
  }

  void Transmit(Pending& pending) {
    ++pending.transmissions;
    Metadata metadata = pending.metadata;
    metadata.timestamp = CurrentMinute();
    Duration timeout = kFirstTimeout;
    if (mux::StreamState* const found = Find(metadata.session_id)) {
      ReliableStream& stream = Of(*found);
      metadata.unack_seq = stream.expected;
      metadata.window = Advertise(stream);
      timeout = RetransmissionTimeout(stream.rtt);
      if (stream.peer_window == 0) ++pending.beyond_window;
    }
    for (int i = 1; i < pending.transmissions && timeout < kMaxTimeout; ++i)
      timeout = timeout * 3 / 2;
    pending.sent = Now();
    pending.due = pending.sent + std::min(timeout, kMaxTimeout);
    SendSegment(metadata, pending.payload);
  }

  void SendAck(ReliableStream& stream) {
    SendSegment(
        {.type = client_ ? SegmentType::kAckClientToServer : SegmentType::kAckServerToClient,
         .timestamp = CurrentMinute(),
         .session_id = stream.id,
         .seq = stream.next_seq == 0 ? 0 : stream.next_seq - 1,
         .unack_seq = stream.expected,
         .window = Advertise(stream)},
        {});
  }

  // The room that the peer may fill: less what the reader has yet to take, and what waits for an
  // earlier segment.
  static uint16_t Advertise(ReliableStream& stream) {
    return stream.advertised = stream.window.Room(stream.early.size());
  }

  void SendOnce(SegmentType type, uint32_t id, uint32_t seq) {
    SendSegment({.type = type, .timestamp = CurrentMinute(), .session_id = id, .seq = seq}, {});
  }

  // Under the lock. Metadata and payload share the datagram's nonce.
  void SendSegment(Metadata metadata, ByteView payload) {
    if (metadata.IsSession()) {
      metadata.suffix_len = RandomPadding();
    } else {
      metadata.prefix_len = RandomPadding();
      metadata.suffix_len = RandomPadding();
    }
    const size_t prefix = metadata.IsSession() ? 0 : metadata.prefix_len;
    const size_t sealed = payload.empty() ? 0 : payload.size() + kTagSize;
    const size_t size = kNonceSize + kSealedMetadataSize + prefix + sealed + metadata.suffix_len;
    scratch_.resize(2 + size);
    const MutableBytes out(scratch_);
    StoreBigEndian<uint16_t>(out, uint16_t(size));
    const Nonce nonce = NewNonce(user_);
    CopyBytes(out.subspan(2), nonce);
    size_t at = 2 + kNonceSize;
    aead_.Seal(out.subspan(at, kSealedMetadataSize), nonce, EncodeMetadata(metadata));
    at += kSealedMetadataSize;
    crypto::FillPadding(out.subspan(at, prefix));
    at += prefix;
    if (sealed > 0) aead_.Seal(out.subspan(at, sealed), nonce, payload);
    crypto::FillPadding(out.last(metadata.suffix_len));
    Send({out});
  }

  // Resends what is overdue, and fails the sessions whose segments have gone unanswered too long.
  void Tick() {
    {
      const std::lock_guard lock(mutex_);
      if (IsEnded()) return;
      const TimePoint now = Now();
      std::vector<uint32_t> failed;
      for (const uint32_t id : live_) {
        mux::StreamState* const found = Find(id);
        if (found == nullptr) continue;
        ReliableStream& stream = Of(*found);
        for (auto& [seq, pending] : stream.unacked) {
          if (pending.due > now) continue;
          if (stream.peer_window == 0) {
            // The peer is there, and has no room yet: nothing was lost.
            Transmit(pending);
            continue;
          }
          if (pending.transmissions - pending.beyond_window >= kMaxTransmissions) {
            failed.push_back(id);
            break;
          }
          Lost(stream, pending);
        }
      }
      for (const uint32_t id : failed) {
        mux::StreamState& stream = *Find(id);
        const Error gone(kErrConnectionTimedOut, "mieru: the peer has stopped acknowledging");
        EndInput(stream, gone);
        EndOutput(stream, gone);
        if (Of(stream).closing) Finish(id);
      }
    }
    ticker_->Reset(kTick);
  }

  const bool client_;
  const std::string user_;
  crypto::Aead aead_;
  crypto::Aead open_;  // only the reader touches it
  std::unordered_set<uint32_t> live_;
  Bytes scratch_;
  std::optional<Timer> ticker_;
  const std::shared_ptr<ReplayCache> replays_;
  const int64_t made_ = UnixSeconds();
};

}  // namespace

mux::SessionPtr NewClientPacketUnderlay(StreamPtr socket, const User& user) {
  return PacketUnderlay::New(std::move(socket), true, user,
                             KeyAt(user.hashed_password, UnixSeconds()));
}

// The datagrams of one client address, as a stream whose reads and writes are datagrams.
class PacketPeer::Socket final : public Stream {
 public:
  Socket(NetAddr local, NetAddr remote, Writer write)
      : local_(std::move(local)), remote_(std::move(remote)), write_(std::move(write)) {}

  void Push(ByteView datagram) { (void)queue_.TrySend(Bytes(datagram.begin(), datagram.end())); }

  Result<size_t> Read(MutableBytes buffer) override {
    const Result<Bytes> datagram = queue_.Receive();
    if (!datagram) return Fail(kErrEof);
    return CopyBytes(buffer, *datagram);
  }
  Status Write(ByteView bytes) override {
    if (queue_.IsClosed()) return Fail(kErrClosed);
    return write_(bytes);
  }
  void Close() override { queue_.Close(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

 private:
  const NetAddr local_;
  const NetAddr remote_;
  const Writer write_;
  Channel<Bytes> queue_{kQueuedDatagrams};
};

Result<PacketPeerPtr> PacketPeer::Accept(ByteView first, std::span<const User> users,
                                         bool hint_mandatory,
                                         const std::shared_ptr<ReplayCache>& replays, NetAddr local,
                                         NetAddr remote, Writer write) {
  const Authenticated found = TRY(Authenticate(first, users, hint_mandatory));
  TRY(replays->Add(first.first(16)));
  auto peer = std::make_shared<PacketPeer>();
  peer->socket_ = std::make_shared<Socket>(std::move(local), std::move(remote), std::move(write));
  const auto underlay = PacketUnderlay::New(peer->socket_, false, *found.user, found.key, replays);
  underlay->AcceptFirst(first);
  peer->session_ = underlay;
  peer->user_ = found.user->name;
  return peer;
}

void PacketPeer::Deliver(ByteView datagram) { socket_->Push(datagram); }

}  // namespace kestrune::mieru
