#include "core/Corvane/transport/shadowquic/state.h"

#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/quic/errors.h"

namespace kestrune::shadowquic {

namespace {
constexpr size_t kMaxPending = 32;
constexpr size_t kMaxPendingBytes = 1 << 20;
constexpr Duration kPendingAge = std::chrono::seconds(10);
}  // namespace

ConnState::ConnState(quic::ConnectionPtr connection)
    : connection_(std::move(connection)), source_(connection_->context()) {}

std::shared_ptr<ConnState> ConnState::New(quic::ConnectionPtr connection) {
  std::shared_ptr<ConnState> state(new ConnState(std::move(connection)));
  state->Start();
  return state;
}

void ConnState::Start() {
  const std::weak_ptr<ConnState> weak = weak_from_this();
  const quic::ConnectionPtr connection = connection_;
  const Context ctx = context();
  tasks_.Spawn([weak, connection, ctx] {
    Result<Buffer> received;
    while ((received = connection->ReceiveDatagram(ctx))) {
      const std::shared_ptr<ConnState> self = weak.lock();
      if (!self) return;
      // One shorter than an id is nothing.
      if (const Result<Datagram> datagram = DecodeDatagram(received->view())) {
        self->FeedDatagram(datagram->id, datagram->payload);
      }
    }
    if (const std::shared_ptr<ConnState> self = weak.lock()) self->source_.Cancel();
  });
  tasks_.Spawn([weak, connection, ctx] {
    Result<quic::StreamPtr> accepted;
    while ((accepted = connection->AcceptUniStream(ctx))) {
      const std::shared_ptr<ConnState> self = weak.lock();
      if (!self) return;
      self->tasks_.Spawn([weak, stream = std::move(*accepted)] {
        if (const std::shared_ptr<ConnState> self = weak.lock()) self->ReadPacketStream(stream);
        stream->CancelRead(0);
      });
    }
    if (const std::shared_ptr<ConnState> self = weak.lock()) self->source_.Cancel();
  });
}

void ConnState::CloseWithError(uint64_t code, std::string_view reason) {
  source_.Cancel();
  connection_->CloseWithError(code, reason);
}

Result<uint16_t> ConnState::AllocSendID() {
  const std::lock_guard lock(mutex_);
  const uint16_t start = next_id_;
  do {
    const uint16_t id = next_id_++;
    if (active_send_.insert(id).second) return id;
  } while (next_id_ != start);
  return Fail(kErrTooManyUdpContexts);
}

void ConnState::ReleaseSendIDs(const std::vector<uint16_t>& ids) {
  const std::lock_guard lock(mutex_);
  for (const uint16_t id : ids) active_send_.erase(id);
}

void ConnState::StoreRecv(uint16_t id, const std::shared_ptr<Association>& association,
                          const NetAddr& address) {
  std::vector<Bytes> pending;
  {
    const std::lock_guard lock(mutex_);
    Slot& slot = recv_[id];
    slot.target = Target{association, association.get(), address};
    pending.swap(slot.pending);
    for (const Bytes& payload : pending) pending_bytes_ -= payload.size();
    bound_.NotifyAll();
  }
  for (const Bytes& payload : pending) association->Deliver(payload, address);
}

void ConnState::RemoveRecvIDs(const Association* association, const std::vector<uint16_t>& ids) {
  const std::lock_guard lock(mutex_);
  for (const uint16_t id : ids) {
    const auto found = recv_.find(id);
    if (found != recv_.end() && found->second.target &&
        found->second.target->owner == association) {
      DropPendingLocked(found->second);
      recv_.erase(found);
    }
  }
}

void ConnState::FeedDatagram(uint16_t id, ByteView payload) {
  std::optional<Target> target;
  {
    const std::lock_guard lock(mutex_);
    const TimePoint now = Now();
    SweepPendingLocked(now);
    Slot& slot = recv_[id];
    if (!slot.target) {
      if (slot.pending.size() < kMaxPending &&
          pending_bytes_ + payload.size() <= kMaxPendingBytes) {
        if (slot.pending.empty()) slot.first_pending = now;
        slot.pending.push_back(ToBytes(payload));
        pending_bytes_ += payload.size();
      }
      return;
    }
    target = slot.target;
  }
  if (const AssociationPtr association = target->association.lock()) {
    association->Deliver(payload, target->address);
  }
}

void ConnState::DropPendingLocked(Slot& slot) {
  for (const Bytes& payload : slot.pending) pending_bytes_ -= payload.size();
  slot.pending.clear();
}

// Datagrams whose id no control message bound in time are dropped, and so is a slot that holds
// nothing else.
void ConnState::SweepPendingLocked(TimePoint now) {
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  for (auto slot = recv_.begin(); slot != recv_.end();) {
    if (!slot->second.target && !slot->second.pending.empty() &&
        now - slot->second.first_pending > kPendingAge) {
      DropPendingLocked(slot->second);
      slot = recv_.erase(slot);
    } else {
      ++slot;
    }
  }
}

Result<ConnState::Target> ConnState::WaitRecvTarget(uint16_t id) {
  std::unique_lock lock(mutex_);
  const Status bound = bound_.Wait(lock, context(), [&] { return recv_[id].target.has_value(); });
  if (!bound) return Fail(kErrClosed);
  return *recv_[id].target;
}

void ConnState::ReadPacketStream(const quic::StreamPtr& stream) {
  const Result<uint16_t> id = ReadU16(*stream);
  if (!id) return;
  // The target is the one bound when the stream began; a later binding moves no packet of it.
  const Result<Target> target = WaitRecvTarget(*id);
  if (!target) return;
  for (;;) {
    const Result<uint16_t> length = ReadU16(*stream);
    if (!length) return;
    const Result<Bytes> payload = ReadBytes(*stream, *length);
    if (!payload) return;
    const AssociationPtr association = target->association.lock();
    if (!association) return;
    association->Deliver(*payload, target->address);
  }
}

std::shared_ptr<Association> Association::New(ConnStatePtr parent, quic::StreamPtr control,
                                              UdpMode mode) {
  std::shared_ptr<Association> association(
      new Association(std::move(parent), std::move(control), mode));
  association->tasks_.Spawn(
      [weak = association->weak_from_this(), control = association->control_] {
        for (;;) {
          const Result<UDPControl> bound = ReadUDPControl(*control);
          const AssociationPtr self = weak.lock();
          if (!self) return;
          if (!bound) return self->Close();
          {
            const std::lock_guard lock(self->mutex_);
            self->recv_id_set_.insert(bound->id);
          }
          self->parent_->StoreRecv(bound->id, self, bound->address);
        }
      });
  return association;
}

Association::~Association() { Close(); }

void Association::Deliver(ByteView payload, const NetAddr& from) {
  if (!closed_) (void)input_.Put(payload, from);
}

Status Association::WriteTo(ByteView payload, const NetAddr& to) {
  if (payload.size() > kMaxPacket) return Fail(kErrPacketTooLarge);
  if (closed_) return Fail(kErrClosed);
  const TimePoint deadline = write_deadline_;
  if (deadline != kNoDeadline && deadline <= Now()) return Fail(kErrTimeout);
  if (!to.IsValid()) return Fail(kErrInvalidAddress);
  const Result<socks5::Addr> socks = socks5::Addr::From(to);
  if (!socks) {
    return Fail(Error(kErrInvalidAddress, fmt::format("{}: {}", kErrInvalidAddress.text, to)));
  }
  return Send(payload, ToBytes(socks->bytes()), to, deadline);
}

Status Association::Send(ByteView payload, const Bytes& key, const NetAddr& to,
                         TimePoint deadline) {
  std::unique_lock lock(mutex_);
  uint16_t id = 0;
  if (const auto known = send_ids_.find(key); known != send_ids_.end()) {
    id = known->second;
  } else {
    id = TRY(parent_->AllocSendID());
    if (const Status told = WriteUDPControl(*control_, to, id); !told) {
      parent_->ReleaseSendIDs({id});
      return told;
    }
    send_ids_.emplace(key, id);
    send_id_set_.push_back(id);
  }
  if (mode_ == UdpMode::kDatagram) {
    return parent_->connection()->SendDatagram(EncodeDatagram(id, payload));
  }
  if (!uni_streams_.contains(key)) {
    // A new stream may wait for the peer to allow one: the packets to other addresses go on.
    lock.unlock();
    TRY(OpenPacketStream(key, id, deadline));
    lock.lock();
  }
  return WritePacketStreamPayload(*uni_streams_.at(key), payload);
}

Status Association::OpenPacketStream(const Bytes& key, uint16_t id, TimePoint deadline) {
  const Context ctx =
      deadline == kNoDeadline ? closing_.context() : closing_.context().WithDeadline(deadline);
  const auto failure = [&](const Error& error) {
    return !closed_ && deadline != kNoDeadline && deadline <= Now() ? Error(kErrTimeout) : error;
  };
  // Opens take turns, as they wait for the same limit, and one to an address that another has
  // opened meanwhile takes that stream.
  if (const Status turn = opening_.Lock(ctx); !turn) return Fail(failure(turn.error()));
  const std::lock_guard turn(opening_, std::adopt_lock);
  {
    const std::lock_guard lock(mutex_);
    if (uni_streams_.contains(key)) return {};
  }
  Result<quic::StreamPtr> opened = parent_->connection()->OpenUniStreamSync(ctx);
  if (!opened) return Fail(failure(opened.error()));
  if (const Status header = WritePacketStreamHeader(**opened, id); !header) {
    (void)(*opened)->CloseWrite();
    return header;
  }
  {
    const std::lock_guard writing(writing_mutex_);
    writing_.push_back(*opened);
  }
  const std::lock_guard lock(mutex_);
  uni_streams_.emplace(key, *opened);
  // Close has finished the streams that it found.
  if (closed_) {
    (void)(*opened)->CloseWrite();
    return Fail(kErrClosed);
  }
  return {};
}

void Association::Close() {
  if (closed_.exchange(true)) return;
  input_.Close();
  control_->CancelRead(0);
  // A send that waits in any of its streams returns, and gives up the lock.
  closing_.Cancel();
  control_->SetWriteDeadline(kExpired);
  {
    const std::lock_guard writing(writing_mutex_);
    for (const quic::StreamPtr& stream : writing_) stream->SetWriteDeadline(kExpired);
  }
  std::vector<uint16_t> sent;
  std::vector<uint16_t> received;
  {
    const std::lock_guard lock(mutex_);
    sent = send_id_set_;
    received.assign(recv_id_set_.begin(), recv_id_set_.end());
    for (const auto& [address, stream] : uni_streams_) {
      stream->SetWriteDeadline(kNoDeadline);
      (void)stream->CloseWrite();
    }
  }
  parent_->ReleaseSendIDs(sent);
  parent_->RemoveRecvIDs(this, received);
  control_->SetWriteDeadline(kNoDeadline);
  (void)control_->CloseWrite();
}

}  // namespace kestrune::shadowquic
