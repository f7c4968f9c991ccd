/*
 * Runs KCP conversations over datagram sockets, with optional error correction and a cipher around
 * each datagram. Outgoing bytes go from Write into KCP, whose flush calls Output to seal datagrams
 * into pending_; the caller takes that list under the session's mutex and hands it to SendPending
 * after unlocking. Incoming datagrams reach Feed from a dialled session's own reader or from the
 * listener's Route, which finds or creates the session by peer address. Terminate ends a session
 * once, with the first reason given, and wakes its waiting tasks. Where both mutexes are needed,
 * the listener's is taken before the session's, so a session calls Forget with its own released.
 */
#include "core/wire/kcp/session.h"

#include "core/runtime/task.h"

namespace kestrune::kcp {
namespace {

constexpr size_t kLargestDatagram = 1500;
constexpr size_t kMaxBacklog = 128;

uint32_t NowMs() {
  // Keeps the low 32 bits, so the count wraps to zero about every 49.7 days.
  return uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count());
}

// Without acknowledge-at-once, acknowledgements wait for the next tick, but no longer than it takes
// this much of the window to arrive: else a fast link stalls on a full window between ticks.
size_t AckBatch(uint32_t receive_window) { return std::max<size_t>(receive_window / 8, 8); }

bool HasFec(const Carriage& carriage) {
  return carriage.data_shards > 0 && carriage.parity_shards > 0;
}

// Has to pass before a Session is constructed: the constructor dereferences the cipher and has no
// way to report a bad shard count. One count at zero turns error correction off and is no error.
Status CheckCarriage(const Carriage& carriage) {
  if (carriage.cipher == nullptr) return Fail("kcp: no packet cipher");
  if (HasFec(carriage)) TRY(ReedSolomon::New(carriage.data_shards, carriage.parity_shards));
  return {};
}

}  // namespace

// KCP's output callback holds `this`, so the object must stay where it is. The cipher is cloned
// because the carriage's one is shared, while an object serves one task at a time; sealer_ is used
// for sealing under mutex_.
Session::Session(PassKey, PacketStreamPtr socket, NetAddr remote, IpAddr local, uint32_t conv,
                 const Carriage& carriage, std::weak_ptr<Listener> listener)
    : socket_(std::move(socket)),
      remote_(std::move(remote)),
      local_(local),
      conv_(conv),
      listener_(std::move(listener)),
      headroom_(carriage.cipher->header_size()),
      trailer_(carriage.cipher->trailer_size()),
      kcp_(conv, [this](ByteView bytes) { Output(bytes); }),
      sealer_(carriage.cipher->Clone()) {
  if (HasFec(carriage)) {
    if (Result<ReedSolomon> code = ReedSolomon::New(carriage.data_shards, carriage.parity_shards)) {
      encoder_.emplace(*code);
      decoder_.emplace(*code);
    }
  }
  // Comes after the encoder is set, since Tune takes its header off the MTU.
  Tune({});
}

Session::~Session() {
  tasks_.Cancel();
  if (const std::shared_ptr<Listener> listener = listener_.lock()) {
    listener->Forget(remote_.ToString(), this);
  } else {
    socket_->Close();
  }
}

Result<SessionPtr> Session::Dial(PacketStreamPtr socket, NetAddr remote, uint32_t conv,
                                 const Carriage& carriage) {
  TRY(CheckCarriage(carriage));
  auto session = std::make_shared<Session>(PassKey{}, std::move(socket), std::move(remote),
                                           IpAddr(), conv, carriage, std::weak_ptr<Listener>());
  // Not done in the constructor, where weak_from_this() would still be empty.
  session->Start(true);
  return session;
}

void Session::Tune(const Tuning& tuning) {
  const std::lock_guard lock(mutex_);
  kcp_.SetNoDelay(tuning.nodelay, tuning.interval_ms, tuning.resend, tuning.no_congestion);
  kcp_.SetWindow(tuning.send_window, tuning.receive_window);
  // KCP gets what the layers leave: with a CRC cipher and no error correction, an MTU of 1400
  // gives it 1400 - 20 = 1380 bytes, with "aes-128-gcm" 1400 - 28 = 1372.
  const size_t overhead = headroom_ + trailer_ + (encoder_ ? kFecDataHeaderSize : 0);
  // One that leaves no room under the layers keeps the MTU that the session has.
  if (const size_t mtu = std::min(tuning.mtu, kLargestDatagram); mtu > overhead) {
    (void)kcp_.SetMtu(mtu - overhead);
  }
  ack_nodelay_ = tuning.ack_nodelay;
  rate_limit_ = tuning.rate_limit;
}

void Session::Start(bool read_socket) {
  // The tasks hold the session weakly, or they would keep it alive after its last user let go.
  const std::weak_ptr<Session> weak = weak_from_this();
  const Context ctx = tasks_.context();
  (void)tasks_.Spawn([weak, ctx] {
    while (true) {
      Duration interval;
      {
        // Held for one round and dropped before the sleep. It is declared ahead of the lock so
        // that the mutex is released before the session can go.
        const SessionPtr self = weak.lock();
        if (self == nullptr || self->IsClosed()) return;
        self->Update();
        const std::lock_guard lock(self->mutex_);
        // Read anew each round, so a changed interval counts from the next one.
        interval = std::chrono::milliseconds(self->kcp_.interval());
      }
      if (!Sleep(ctx, interval)) return;
    }
  });
  // An accepted session shares the listener's socket and gets its datagrams through Route.
  if (!read_socket) return;
  (void)tasks_.Spawn([weak, socket = socket_, remote = remote_] {
    PacketCipherPtr opener;
    // Opening happens outside mutex_, so the reader needs a cipher of its own. If the session is
    // already gone, this stays null and the loop returns before using it.
    if (const SessionPtr self = weak.lock()) opener = self->sealer_->Clone();
    while (true) {
      Result<Packet> packet = socket->ReadPacket();
      const SessionPtr self = weak.lock();
      if (self == nullptr) return;
      if (!packet) {
        // Sockets report refusals and the like to whoever reads next; they end nothing.
        if (packet.error().Is(kErrClosed)) return self->Terminate(packet.error());
        // Lets other tasks run, should the read keep failing at once.
        Yield();
        continue;
      }
      if (packet->addr != remote) continue;
      // The payload is a view into the packet, which has to outlive the call to Feed.
      if (std::optional<MutableBytes> payload = opener->Open(packet->data.span())) {
        self->Feed(*payload);
      }
    }
  });
}

// Runs inside kcp_.Flush with mutex_ held, so it queues datagrams and leaves the sending to
// SendPending. With an encoder, one call may produce several.
void Session::Output(ByteView kcp_bytes) {
  std::vector<Buffer> produced;
  if (encoder_) {
    encoder_->Encode(kcp_bytes, headroom_, produced);
  } else {
    Buffer& datagram = produced.emplace_back(headroom_ + kcp_bytes.size());
    CopyBytes(datagram.span().subspan(headroom_), kcp_bytes);
  }
  for (Buffer& datagram : produced) {
    // Seal expects room at both ends; headroom_ was left above, and the trailer is added here.
    if (trailer_ > 0) (void)datagram.Extend(trailer_);
    sealer_->Seal(datagram.span());
    pending_.push_back(std::move(datagram));
  }
}

void Session::Feed(MutableBytes payload) {
  std::vector<Buffer> out;
  {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    const uint32_t now = NowMs();
    bool moved = false;
    const auto input = [&](ByteView bytes, bool regular) {
      bool window_moved = false;
      if (kcp_.Input(bytes, regular, now, window_moved)) moved |= window_moved;
    };
    if (IsFecPacket(payload)) {
      if (LoadLittleEndian<uint16_t>(payload.subspan(4)) == kFecData &&
          payload.size() >= kFecDataHeaderSize) {
        // The size counts its own two bytes, so 102 means 100 bytes of KCP; what follows them in
        // the shard is not passed on. Data shards are read even when this end has no decoder.
        const size_t size = LoadLittleEndian<uint16_t>(payload.subspan(kFecHeaderSize));
        if (size >= 2 && kFecHeaderSize + size <= payload.size()) {
          input(payload.subspan(kFecDataHeaderSize, size - 2), true);
        }
      }
      if (decoder_) {
        std::vector<Buffer> rebuilt;
        decoder_->Decode(payload, rebuilt);
        // Marked as not regular, to tell rebuilt segments from those that arrived themselves.
        for (const Buffer& bytes : rebuilt) input(bytes, false);
      }
    } else {
      input(payload, true);
    }
    if (kcp_.Readable() > 0) readable_.NotifyAll();
    if (moved) {
      // Atomic because LastSent reads it without the mutex; relaxed suffices, as no other data
      // depends on it.
      acknowledged_.store(Now(), std::memory_order_relaxed);
      // Room in the window: send what waits at once rather than at the next tick.
      kcp_.Flush(now);
      writable_.NotifyAll();
    } else if (kcp_.PendingAcks() > 0 &&
               (ack_nodelay_ || kcp_.PendingAcks() >= AckBatch(kcp_.receive_window()))) {
      // AckBatch asks for 16 waiting acknowledgements with a receive window of 128, and for 8 with
      // one of 64 or less.
      kcp_.Flush(now, true);
    }
    out = std::exchange(pending_, {});
  }
  // Must run unlocked: SendPending takes mutex_ itself and may sleep for the pace.
  SendPending(std::move(out));
}

void Session::Update() {
  std::vector<Buffer> out;
  bool dead = false;
  {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    kcp_.Flush(NowMs());
    if (encoder_) encoder_->Idle();
    if (decoder_) decoder_->Idle();
    dead = kcp_.IsDead();
    if (kcp_.SendRoom() > 0) writable_.NotifyAll();
    out = std::exchange(pending_, {});
  }
  // Decided under the lock but acted on here, since Terminate locks the same mutex.
  if (dead) return Terminate(kErrDeadLink);
  SendPending(std::move(out));
}

// The ticks, the reader's acknowledgements and the writers send each on a task of their own: each
// datagram takes the next turn of the pace under the lock, and waits for it outside. A datagram
// that the system refuses to send, as a firewall's drop or a socket short of room for a moment
// does, is as good as lost: the session sends it again, and gives up on a dead link on its own
// schedule. Only a closed socket ends the session here.
void Session::SendPending(std::vector<Buffer> datagrams) {
  for (const Buffer& datagram : datagrams) {
    // Without a rate limit this stays at the clock's epoch, so the wait below is skipped.
    TimePoint turn{};
    {
      const std::lock_guard lock(mutex_);
      if (rate_limit_ > 0) {
        // Starting from now at the earliest means that idle time earns no burst. At 1000000 bytes
        // per second, a 1400-byte datagram moves the next turn by 1400 microseconds.
        turn = std::max(next_send_, Now());
        next_send_ = turn + std::chrono::microseconds(datagram.size() * 1000000 / rate_limit_);
      }
    }
    if (const TimePoint now = Now(); turn > now) Sleep(turn - now);
    if (const Status sent = socket_->WriteFrom(datagram, remote_, local_);
        !sent && sent.error().Is(kErrClosed)) {
      return Terminate(sent.error());
    }
  }
}

bool Session::IsClosed() const {
  const std::lock_guard lock(mutex_);
  return ended_.has_value();
}

void Session::Terminate(Error reason) {
  {
    const std::lock_guard lock(mutex_);
    // The first reason stays, and later calls do nothing.
    if (ended_) return;
    ended_ = std::move(reason);
    readable_.NotifyAll();
    writable_.NotifyAll();
  }
  tasks_.Cancel();
  if (const std::shared_ptr<Listener> listener = listener_.lock()) {
    listener->Forget(remote_.ToString(), this);
  } else {
    socket_->Close();
  }
}

void Session::Close() { Terminate(kErrClosed); }

Result<size_t> Session::Read(MutableBytes buffer) {
  YieldOccasionally();
  std::unique_lock lock(mutex_);
  TRY(read_deadline_.Wait(lock, readable_, [&] { return ended_ || kcp_.Readable() > 0; }));
  // Tested before the data: an ended session fails with its reason even if bytes are left unread.
  if (ended_) return Fail(*ended_);
  return kcp_.Receive(buffer);
}

Status Session::WaitReadable() {
  std::unique_lock lock(mutex_);
  // Also returns without error when the session has ended; the Read that follows gives the reason.
  return read_deadline_.Wait(lock, readable_, [&] { return ended_ || kcp_.Readable() > 0; });
}

Status Session::Write(ByteView bytes) {
  // Takes as much as KCP has room for and waits for more, so a failure can come after part of the
  // bytes was queued. Success means queued, not acknowledged. Empty input succeeds at once.
  while (!bytes.empty()) {
    std::vector<Buffer> out;
    {
      std::unique_lock lock(mutex_);
      TRY(write_deadline_.Wait(lock, writable_, [&] { return ended_ || kcp_.SendRoom() > 0; }));
      if (ended_) return Fail(*ended_);
      const size_t count = std::min(bytes.size(), kcp_.SendRoom());
      kcp_.Send(bytes.first(count));
      bytes = bytes.subspan(count);
      kcp_.Flush(NowMs());
      out = std::exchange(pending_, {});
    }
    SendPending(std::move(out));
  }
  return {};
}

void Session::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  read_deadline_.Set(deadline, readable_);
}

void Session::SetWriteDeadline(TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  write_deadline_.Set(deadline, writable_);
}

std::shared_ptr<Listener> Listener::Listen(PacketStreamPtr socket, const Carriage& carriage) {
  auto listener = std::make_shared<Listener>(PassKey{}, std::move(socket), carriage);
  // The caller gets a listener even for a bad carriage, but a closed one, whose Accept fails.
  if (!CheckCarriage(carriage)) {
    listener->Close();
    return listener;
  }
  const std::weak_ptr<Listener> weak = listener;
  (void)listener->tasks_.Spawn([weak, socket = listener->socket_, cipher = carriage.cipher] {
    // One opener is enough, because Route is called from this task alone.
    const PacketCipherPtr opener = cipher->Clone();
    while (true) {
      Result<Packet> packet = socket->ReadPacket();
      const std::shared_ptr<Listener> self = weak.lock();
      if (self == nullptr) return;
      if (!packet && !packet.error().Is(kErrClosed)) {
        Yield();
        continue;
      }
      if (!packet) {
        const std::lock_guard lock(self->mutex_);
        // Keeps the reason that Close may have set before the read failed.
        if (!self->ended_) self->ended_ = packet.error();
        self->acceptable_.NotifyAll();
        return;
      }
      self->Route(std::move(*packet), *opener);
    }
  });
  return listener;
}

Listener::~Listener() {
  tasks_.Cancel();
  socket_->Close();
}

void Listener::Route(Packet packet, PacketCipher& opener) {
  const std::optional<MutableBytes> opened = opener.Open(packet.data.span());
  if (!opened) return;
  const MutableBytes payload = *opened;
  // Only a data shard or bare KCP tells whose conversation it is.
  ByteView kcp_bytes = payload;
  if (IsFecPacket(payload)) {
    if (LoadLittleEndian<uint16_t>(payload.subspan(4)) != kFecData)
      kcp_bytes = {};
    else
      kcp_bytes = payload.subspan(std::min(payload.size(), kFecDataHeaderSize));
  }
  const std::optional<uint32_t> conv = ConversationOf(kcp_bytes);
  const std::string peer = packet.addr.ToString();

  // Both are declared outside the lock's scope: dropping a last reference runs ~Session, which
  // calls Forget and needs this mutex.
  SessionPtr session;
  SessionPtr replaced;
  {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    const auto found = sessions_.find(peer);
    if (found != sessions_.end()) session = found->second.lock();
    // A conversation opens only while its sender has heard nothing from its other end: one that
    // has was another listener's, as before a restart, and what that one acknowledged is lost.
    // A new conversation from a known address takes its place only from its first segment.
    const bool fresh = conv && LoadLittleEndian<uint32_t>(kcp_bytes.subspan(16)) == 0;
    // In a KCP header, offset 12 holds the segment's number and offset 16 the next number its
    // sender expects. Number 0 under another conv replaces the session; number 5 leaves the
    // current one in place.
    if (session != nullptr && fresh && *conv != session->conv() &&
        LoadLittleEndian<uint32_t>(kcp_bytes.subspan(12)) == 0) {
      replaced = std::exchange(session, nullptr);
    }
    if (session == nullptr) {
      // Dropped without an answer; a peer that sends its segment again gets another try once
      // Accept has made room.
      if (!fresh || backlog_.size() >= kMaxBacklog) return;
      session = std::make_shared<Session>(Session::PassKey{}, socket_, packet.addr, packet.local,
                                          *conv, carriage_, weak_from_this());
      // The map refers to it weakly; until Accept, the backlog is what keeps the session alive.
      sessions_[peer] = session;
      backlog_.push_back(session);
      acceptable_.NotifyAll();
      session->Start(false);
    }
  }
  // Waits until the mutex is free, as Terminate calls Forget. That leaves the new entry alone,
  // since it belongs to another session.
  if (replaced != nullptr) replaced->Terminate(kErrConnectionReset);
  session->Feed(payload);
}

void Listener::Forget(const std::string& peer, const Session* session) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(peer);
  if (found == sessions_.end()) return;
  const SessionPtr current = found->second.lock();
  if (current == nullptr || current.get() == session) sessions_.erase(found);
}

Result<SessionPtr> Listener::Accept() {
  std::unique_lock lock(mutex_);
  acceptable_.Wait(lock, [&] { return ended_ || !backlog_.empty(); });
  // Sessions already queued are still handed out after the socket has closed; the reason is
  // returned once none is left.
  if (backlog_.empty()) return Fail(*ended_);
  SessionPtr session = std::move(backlog_.front());
  backlog_.pop_front();
  return session;
}

void Listener::Close() {
  std::deque<SessionPtr> unaccepted;
  {
    const std::lock_guard lock(mutex_);
    if (!ended_) ended_ = Error(kErrClosed);
    unaccepted = std::exchange(backlog_, {});
    acceptable_.NotifyAll();
  }
  // Done after unlocking, because each Close comes back through Forget for the listener's mutex.
  for (const SessionPtr& session : unaccepted) session->Close();
  tasks_.Cancel();
  socket_->Close();
}

}  // namespace kestrune::kcp
