#include "core/Corvane/transport/mieru/underlay.h"

#include <cstring>
#include <unordered_set>

#include "core/Corvane/transport/mieru/receive_window.h"
#include "core/Corvane/transport/mieru/sealing_conn.h"
#include "core/Corvane/transport/mieru/segment.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/offloaded_stream.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/aead.h"
#include "platform/random.h"

namespace kestrune::mieru {
namespace {

constexpr size_t kNonceSize = sizeof(Nonce);
constexpr size_t kMaxPadding = 255;
// What a read of the connection asks for, the largest buffer that the pool keeps: a download comes
// faster than the client opens it, and every read costs a call of the system and an
// acknowledgement.
constexpr size_t kReadAhead = 256 << 10;
// Over TCP, mieru leaves flow control to TCP: reading the connection pauses while its sessions hold
// this much that their readers have not taken, so that a reader who falls behind holds up the
// connection rather than have all that the peer sends held for it.
constexpr size_t kInputLimit = 4 << 20;

constexpr mux::Liveness kClientLiveness{
    .ping_after = 5s, .ping_patience = 10s, .idle_timeout = 30s};
constexpr mux::Liveness kServerLiveness{.idle_timeout = 2min};

uint8_t RandomPadding() { return uint8_t(platform::RandomBelow(kMaxPadding + 1)); }

uint32_t RandomSessionId() {
  uint32_t id = 0;
  while (id == 0) platform::FillRandom(MutableBytes(reinterpret_cast<uint8_t*>(&id), sizeof(id)));
  return id;
}

crypto::Aead MustAead(const Key& key) {
  return std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
}

struct MieruStream final : mux::StreamState {
  explicit MieruStream(uint32_t stream_id, bool is_open) : opened(is_open) { id = stream_id; }

  uint32_t next_seq = 0;
  bool opened;  // the open request went out, or came in
  bool peer_closed = false;
  ReceiveWindow window;
};

class Underlay final : public mux::Session {
 public:
  // `receive_nonce` is set when the server has read the client's already.
  Underlay(StreamPtr carrier, bool client, const User& user, const Key& key,
           std::optional<Nonce> receive_nonce)
      : Session(NewSealingConn(NewOffloadedStream(std::move(carrier)), key, NewNonce(user.name)),
                client ? kClientLiveness : kServerLiveness),
        client_(client),
        open_(MustAead(key)),
        receive_nonce_(receive_nonce) {
    input_limit_ = kInputLimit;
  }

  // The stages of a pipeline. The cipher costs either end as much as all the rest of a download,
  // so the session's two tasks, which open what comes in and seal what goes out, start on a loop
  // beside the caller's, where the streams' users relay; the connection's system calls run on
  // loops of their own beneath them. With the session on the users' loop, the pipeline gained
  // nothing.
  static mux::SessionPtr New(StreamPtr carrier, bool client, const User& user, const Key& key,
                             std::optional<Nonce> receive_nonce = std::nullopt) {
    mux::SessionPtr session;
    const auto start = [&] {
      session =
          Start(std::make_shared<Underlay>(std::move(carrier), client, user, key, receive_nonce));
    };
    TaskGroup starter;
    if (starter.Spawn(start, Placement::kOtherLoop)) {
      starter.Wait();
    } else {
      start();
    }
    return session;
  }

  Result<StreamPtr> OpenStream() override {
    const std::lock_guard lock(mutex_);
    TRY(CheckOpenable());
    uint32_t id = RandomSessionId();
    while (Find(id) != nullptr) id = RandomSessionId();
    live_.insert(id);
    return AddOpened(std::make_shared<MieruStream>(id, false));
  }

 private:
  static MieruStream& Of(mux::StreamState& stream) { return static_cast<MieruStream&>(stream); }

  Status Receive(BufferedConn& carrier) override {
    carrier.SetReadAhead(kReadAhead);
    if (!receive_nonce_) {
      const ByteView nonce = TRY(carrier.Peek(kNonceSize));
      receive_nonce_.emplace();
      CopyBytes(*receive_nonce_, nonce);
      carrier.Discard(kNonceSize);
    }
    const ByteView sealed_metadata = TRY(carrier.Peek(kSealedMetadataSize));
    std::array<uint8_t, kMetadataSize> plain;
    if (!open_.Open(plain, *receive_nonce_, sealed_metadata)) {
      return Fail("mieru: segment metadata failed authentication");
    }
    const Metadata metadata = TRY(DecodeMetadata(plain, CurrentMinute()));
    if (!metadata.SentBy(!client_)) {
      return Fail("mieru: segment of type {} in the wrong direction", uint8_t(metadata.type));
    }
    Increment(*receive_nonce_);
    const size_t prefix = metadata.IsSession() ? 0 : metadata.prefix_len;
    const size_t sealed = metadata.payload_len > 0 ? metadata.payload_len + kTagSize : 0;
    const size_t total = kSealedMetadataSize + prefix + sealed + metadata.suffix_len;
    const MutableBytes frame = TRY(carrier.Peek(total));
    // Opened straight into the buffer that the session's stream keeps, in place of a copy.
    Buffer payload;
    if (sealed > 0) {
      const MutableBytes body =
          TRY(GatherPayload(metadata, frame.subspan(kSealedMetadataSize + prefix, sealed)));
      payload = Buffer(body.size() - kTagSize);
      TRY(open_.Open(payload.span(), *receive_nonce_, body),
          "mieru: segment payload failed authentication");
      Increment(*receive_nonce_);
    }
    Handle(metadata, std::move(payload));
    carrier.Discard(total);
    return {};
  }

  void Handle(const Metadata& metadata, Buffer payload) {
    const std::lock_guard lock(mutex_);
    received_ += payload.size();
    mux::StreamState* const found = Find(metadata.session_id);
    switch (metadata.type) {
      case SegmentType::kOpenSessionRequest: {
        if (found != nullptr || metadata.session_id == 0) return;
        auto stream = std::make_shared<MieruStream>(metadata.session_id, true);
        if (!AddIncoming(stream)) {
          SendSession(SegmentType::kCloseSessionRequest, metadata.session_id, 0);
          return;
        }
        live_.insert(stream->id);
        SendSession(SegmentType::kOpenSessionResponse, stream->id, stream->next_seq++);
        DeliverSegment(*stream, std::move(payload));
        return;
      }
      case SegmentType::kOpenSessionResponse:
        if (found != nullptr && metadata.status == SessionStatus::kQuotaExhausted) {
          EndInput(*found, kErrQuotaExhausted);
          EndOutput(*found, kErrQuotaExhausted);
        }
        return;
      case SegmentType::kCloseSessionRequest:
        if (found == nullptr) return;
        Of(*found).peer_closed = true;
        SendSession(SegmentType::kCloseSessionResponse, found->id, Of(*found).next_seq++);
        EndInput(*found, metadata.status == SessionStatus::kQuotaExhausted
                             ? Error(kErrQuotaExhausted)
                             : Error(kErrEof));
        EndOutput(*found, kErrBrokenPipe);
        return;
      case SegmentType::kCloseSessionResponse:
        return;
      case SegmentType::kDataClientToServer:
      case SegmentType::kDataServerToClient:
      case SegmentType::kDataClientToServerLowEntropy:
      case SegmentType::kDataServerToClientLowEntropy:
        if (found == nullptr) {
          SendSession(SegmentType::kCloseSessionRequest, metadata.session_id, 0);
        } else {
          DeliverSegment(Of(*found), std::move(payload));
        }
        return;
      case SegmentType::kAckClientToServer:
        // A client's ping: the answer shows that the server is there.
        if (found != nullptr) SendDataSegment(Of(*found), {}, SegmentType::kAckServerToClient);
        return;
      default:
        return;
    }
  }

  void DeliverSegment(MieruStream& stream, Buffer payload) {
    if (payload.empty()) return;
    if (!stream.input_end) stream.window.Queue(payload.size());
    Deliver(stream, std::move(payload));
  }

  void OnConsumed(mux::StreamState& state, size_t count) override {
    Of(state).window.Consume(count);
  }

  size_t SendData(mux::StreamState& state, ByteView data) override {
    MieruStream& stream = Of(state);
    if (!stream.opened) {
      const size_t count = std::min(data.size(), kMaxSessionPayload);
      stream.opened = true;
      SendSession(SegmentType::kOpenSessionRequest, stream.id, stream.next_seq++,
                  data.first(count));
      return count;
    }
    const size_t count = std::min(data.size(), kMaxStreamPayload);
    SendDataSegment(stream, data.first(count),
                    client_ ? SegmentType::kDataClientToServer : SegmentType::kDataServerToClient);
    return count;
  }

  void OnClosed(mux::StreamState& state) override {
    MieruStream& stream = Of(state);
    if (stream.opened && !stream.peer_closed) {
      SendSession(SegmentType::kCloseSessionRequest, stream.id, stream.next_seq++);
    }
    live_.erase(stream.id);
    Forget(stream.id);
  }

  // Through a session that the server still has: it answers for no other.
  bool SendPing() override {
    if (!client_) return false;
    for (const uint32_t id : live_) {
      mux::StreamState* const stream = Find(id);
      if (stream == nullptr || !Of(*stream).opened || Of(*stream).peer_closed) continue;
      SendDataSegment(Of(*stream), {}, SegmentType::kAckClientToServer);
      return true;
    }
    return false;
  }

  bool HasRoomForStream() const override {
    return client_ && std::max(sent_, received_) < kMaxUnderlayBytes;
  }

  void SendSession(SegmentType type, uint32_t id, uint32_t seq, ByteView payload = {}) {
    Metadata metadata{.type = type,
                      .timestamp = CurrentMinute(),
                      .session_id = id,
                      .seq = seq,
                      .payload_len = uint16_t(payload.size()),
                      .suffix_len = RandomPadding()};
    SendSegment(metadata, payload);
  }

  void SendDataSegment(MieruStream& stream, ByteView payload, SegmentType type) {
    Metadata metadata{.type = type,
                      .timestamp = CurrentMinute(),
                      .session_id = stream.id,
                      .seq = stream.next_seq++,
                      .window = stream.window.Room(),
                      .prefix_len = RandomPadding(),
                      .payload_len = uint16_t(payload.size()),
                      .suffix_len = RandomPadding()};
    SendSegment(metadata, payload);
  }

  // In the clear: the carrier seals it, on the writer's loop, and pads it. Under the lock, so that
  // the segments reach it, and take their nonces, in the order in which they go out.
  void SendSegment(const Metadata& metadata, ByteView payload) {
    if (IsEnded()) return;
    const MutableBytes out = SendInPlace(kMetadataSize + payload.size());
    CopyBytes(out, EncodeMetadata(metadata));
    CopyBytes(out.subspan(kMetadataSize), payload);
    sent_ += payload.size();
  }

  // An underlay takes no new sessions once this much has crossed it either way.
  static constexpr uint64_t kMaxUnderlayBytes = uint64_t(512) << 20;

  const bool client_;
  crypto::Aead open_;
  std::optional<Nonce> receive_nonce_;  // only the reader touches it
  std::unordered_set<uint32_t> live_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

}  // namespace

mux::SessionPtr NewClientUnderlay(StreamPtr conn, const User& user) {
  return Underlay::New(std::move(conn), true, user, KeyAt(user.hashed_password, UnixSeconds()));
}

size_t ReplayCache::HeadHash::operator()(const Head& head) const {
  // The bytes are a nonce's random part, so any eight of them hash well enough.
  uint64_t value;
  std::memcpy(&value, head.data(), sizeof(value));
  return size_t(value);
}

Status ReplayCache::Add(ByteView head) {
  Head key{};
  CopyBytes(key, head.first(std::min(head.size(), key.size())));
  const std::lock_guard lock(mutex_);
  const TimePoint now = Now();
  while (!expiries_.empty() && expiries_.front().first <= now) {
    seen_.erase(expiries_.front().second);
    expiries_.pop_front();
  }
  if (seen_.contains(key)) return Fail("mieru: replayed connection");
  if (seen_.size() >= capacity_) return Fail("mieru: too many recent connections to tell replays");
  seen_.insert(key);
  expiries_.emplace_back(now + memory_, key);
  return {};
}

std::vector<const User*> CandidateUsers(const Nonce& nonce, std::span<const User> users,
                                        bool hint_mandatory) {
  std::vector<const User*> order;
  for (const User& user : users) {
    if (HasHint(user.name, nonce)) order.push_back(&user);
  }
  if (!hint_mandatory) {
    for (const User& user : users) {
      if (!HasHint(user.name, nonce)) order.push_back(&user);
    }
  }
  return order;
}

Result<Authenticated> Authenticate(ByteView head, std::span<const User> users,
                                   bool hint_mandatory) {
  ByteReader reader(head);
  Authenticated found;
  CopyBytes(found.nonce, TRY(reader.Take(kNonceSize)));
  const ByteView sealed = TRY(reader.Take(kSealedMetadataSize));
  const int64_t now = UnixSeconds();
  for (const User* user : CandidateUsers(found.nonce, users, hint_mandatory)) {
    for (const Key& key : ReceiverKeys(user->hashed_password, now)) {
      std::array<uint8_t, kMetadataSize> plain;
      if (!MustAead(key).Open(plain, found.nonce, sealed)) continue;
      const Metadata metadata = TRY(DecodeMetadata(plain, CurrentMinute()));
      if (metadata.type != SegmentType::kOpenSessionRequest || metadata.session_id == 0) {
        return Fail("mieru: the first segment must open a session");
      }
      found.user = user;
      found.key = key;
      return found;
    }
  }
  return Fail("mieru: no user matches the connection");
}

Result<AcceptedUnderlay> AcceptUnderlay(StreamPtr conn, std::span<const User> users,
                                        bool hint_mandatory, ReplayCache& replays) {
  const BufferedConnPtr buffered = NewBufferedConn(std::move(conn));
  const ByteView first = TRY(buffered->Peek(kNonceSize + kSealedMetadataSize));
  const Authenticated found = TRY(Authenticate(first, users, hint_mandatory));
  TRY(replays.Add(first.first(16)));
  buffered->SetReadDeadline(kNoDeadline);
  buffered->Discard(kNonceSize);
  return AcceptedUnderlay{Underlay::New(buffered, false, *found.user, found.key, found.nonce),
                          found.user->name};
}

void DrainProbe(Stream& conn) {
  conn.SetReadDeadline(After(std::chrono::seconds(1 + platform::RandomBelow(60))));
  std::array<uint8_t, 512> sink;
  size_t budget = 2048 + platform::RandomBelow(4096);
  while (budget > 0) {
    const Result<size_t> read = conn.Read(MutableBytes(sink).first(std::min(budget, sink.size())));
    if (!read) break;
    budget -= std::min(budget, *read);
  }
  conn.Close();
}

}  // namespace kestrune::mieru
