/*
 * Carries numbered control messages over a PacketMux and offers them to TLS as a stream. Send
 * numbers a message, adds the acknowledgements due and keeps a copy in pending_; ReadPacket checks
 * what arrives, clears pending_ by its acknowledgements and hands messages out in order. Nothing
 * here runs on a timer: the caller has to call RetransmitPending, and SendAck after a Read. All
 * numbering is guarded by mutex_, which is released before any wait on the mux. ControlConn has a
 * lock of its own and wakes its waiters by cancelling their context.
 */
#include "core/Corvane/transport/openvpn/control_channel.h"

#include <chrono>

namespace kestrune::openvpn {
namespace {

uint32_t NetTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// remote_ starts as all zeros, which stands for a server session not yet learnt.
bool IsZero(const SessionId& id) { return id == SessionId{}; }

}  // namespace

ControlChannel::ControlChannel(std::shared_ptr<PacketMux> mux, ControlCryptorPtr crypt,
                               SessionId local)
    : mux_(std::move(mux)), crypt_(std::move(crypt)), local_(local) {}

SessionId ControlChannel::remote() const {
  const std::lock_guard lock(mutex_);
  return remote_;
}

uint8_t ControlChannel::key_id() const {
  const std::lock_guard lock(mutex_);
  return key_id_;
}

size_t ControlChannel::PendingMessages() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

// Needs mutex_ held, and changes state, so it runs once per packet. With the newest time at 1000,
// a packet of 999 is refused, one of 1001 empties the id window, and one of 1000 is judged by its
// id alone.
bool ControlChannel::AcceptLocked(uint32_t packet_id, uint32_t net_time) {
  if (net_time < receive_time_) return false;
  if (net_time > receive_time_) {
    receive_time_ = net_time;
    receive_ids_ = {};
  }
  return receive_ids_.Accept(packet_id);
}

// Takes the oldest ids first: of 1 to 10 due it returns 1 to 8 and leaves 9 and 10, and
// recent_acks_ then begins 8, 7, 6. The caller must send what it gets, since the ids are no longer
// due.
std::vector<uint32_t> ControlChannel::TakeAcksLocked() {
  const size_t count = std::min(ack_pending_.size(), kMaxAcks);
  std::vector<uint32_t> acks(ack_pending_.begin(), ack_pending_.begin() + count);
  ack_pending_.erase(ack_pending_.begin(), ack_pending_.begin() + count);
  for (const uint32_t id : acks) {
    // An id acknowledged again moves to the front instead of standing in the list twice.
    std::erase(recent_acks_, id);
    recent_acks_.insert(recent_acks_.begin(), id);
  }
  if (recent_acks_.size() > kMaxAcks) recent_acks_.resize(kMaxAcks);
  return acks;
}

// A server that keeps no state until the client has acknowledged its reset never sends that reset
// again, so a lost acknowledgement has to come again with what follows, as a resend does too.
std::vector<uint32_t> ControlChannel::TakeAcksForMessageLocked() {
  std::vector<uint32_t> acks = TakeAcksLocked();
  for (const uint32_t id : recent_acks_) {
    if (acks.size() == kMaxAcks) break;
    // The ids just taken are already in recent_acks_ too, so they have to be skipped here.
    if (std::ranges::find(acks, id) == acks.end()) acks.push_back(id);
  }
  return acks;
}

Status ControlChannel::WriteControlPacket(const Context& ctx, const ControlPacket& packet) {
  uint32_t packet_id;
  {
    const std::lock_guard lock(mutex_);
    // Each sending gets a new packet id, a resend too; a repeated id would look like a replay to a
    // receiver that checks as AcceptLocked does.
    packet_id = ++send_packet_id_;
  }
  Bytes wire = TRY(packet.Encode(crypt_.get(), packet_id, NetTime()));
  // The server learns the client's own key from the wrapped key behind its first message.
  if (crypt_ != nullptr && packet.opcode == Opcode::kControlHardResetClientV3 &&
      packet.message_id == 0) {
    // Appended after encoding, so it lies outside the packet's own protection. A resend of the
    // first reset passes the same test and carries it again.
    Append(wire, crypt_->WrappedClientKey());
  }
  return mux_->WritePacket(ctx, wire);
}

Status ControlChannel::SendReset(const Context& ctx) {
  const bool v3 = crypt_ != nullptr && !crypt_->WrappedClientKey().empty();
  TRY(Send(ctx, v3 ? Opcode::kControlHardResetClientV3 : Opcode::kControlHardResetClientV2, {}));
  return {};
}

Status ControlChannel::SendSoftReset(const Context& ctx, uint8_t key_id) {
  {
    const std::lock_guard lock(mutex_);
    // Key ids have three bits, so 8 becomes 0.
    key_id_ = key_id & 7;
    send_message_ = 0;
    receive_message_ = 0;
    ack_pending_.clear();
    recent_acks_.clear();
    pending_.clear();
    receive_pending_.clear();
    // If the server opened key 3 with message 0, the next expected becomes 1 and 0 becomes due, so
    // the Send below acknowledges it.
    if (server_soft_reset_ && server_soft_reset_->first == key_id_) {
      receive_message_ = server_soft_reset_->second + 1;
      ack_pending_.push_back(server_soft_reset_->second);
    }
    // Cleared even when unused, or it could count as received for a later key with the same id.
    server_soft_reset_.reset();
  }
  TRY(Send(ctx, Opcode::kControlSoftResetV1, {}));
  return {};
}

Result<uint32_t> ControlChannel::Send(const Context& ctx, Opcode opcode, ByteView payload) {
  if (!HasMessageId(opcode)) {
    return Fail("opcode {} cannot carry a reliable message", OpcodeName(opcode));
  }
  ControlPacket packet;
  {
    const std::lock_guard lock(mutex_);
    packet.opcode = opcode;
    packet.key_id = key_id_;
    packet.local_session = local_;
    packet.ack_ids = TakeAcksForMessageLocked();
    packet.ack_remote_session = remote_;
    packet.message_id = send_message_++;
    packet.payload = ToBytes(payload);
    // Stored before it is written, so a quick acknowledgement finds it and a failed write leaves
    // it for RetransmitPending. Calling Send again after such a failure would make a second
    // message.
    pending_[packet.message_id] = Sent{.packet = packet, .sent_at = Now()};
  }
  TRY(WriteControlPacket(ctx, packet));
  return packet.message_id;
}

// Loops until nothing is due: ten ids go as packets of eight and two. These packets take no
// message id and are not kept in pending_, as nothing acknowledges them. If a write fails, its ids
// are still in recent_acks_ and go with the next message.
Status ControlChannel::SendAck(const Context& ctx) {
  while (true) {
    ControlPacket packet;
    {
      const std::lock_guard lock(mutex_);
      if (ack_pending_.empty()) return {};
      packet.opcode = Opcode::kAckV1;
      packet.key_id = key_id_;
      packet.local_session = local_;
      packet.ack_ids = TakeAcksLocked();
      packet.ack_remote_session = remote_;
    }
    TRY(WriteControlPacket(ctx, packet));
  }
}

Status ControlChannel::RetransmitPending(const Context& ctx, Duration age) {
  std::vector<ControlPacket> copies;
  {
    const std::lock_guard lock(mutex_);
    const TimePoint now = Now();
    for (auto& [id, sent] : pending_) {
      if (now - sent.sent_at < age) continue;
      sent.sent_at = now;
      // The copy gets the acknowledgements and server session of now, as the first reset was
      // stored before that session was known. Copying also lets the writes run without the lock
      // while pending_ changes.
      ControlPacket copy = sent.packet;
      copy.ack_ids = TakeAcksForMessageLocked();
      copy.ack_remote_session = remote_;
      copies.push_back(std::move(copy));
    }
  }
  for (const ControlPacket& copy : copies) TRY(WriteControlPacket(ctx, copy));
  return {};
}

Result<ControlPacket> ControlChannel::ReadPacket(const Context& ctx, bool watch) {
  while (true) {
    {
      const std::lock_guard lock(mutex_);
      // A message parked here was acknowledged when it arrived, so only the count moves on.
      const auto stored = receive_pending_.find(receive_message_);
      if (stored != receive_pending_.end()) {
        ControlPacket packet = std::move(stored->second);
        receive_pending_.erase(stored);
        ++receive_message_;
        return packet;
      }
    }
    const Buffer raw = TRY(mux_->ReadPacket(ctx));
    Result<DecodedControl> decoded = DecodeControlPacket(crypt_.get(), raw.view());
    if (!decoded) {
      // Over UDP anyone can send a datagram; only a stream carries nothing but the server's.
      if (watch || !mux_->reliable()) continue;
      return Fail(decoded.error());
    }
    ControlPacket& packet = decoded->packet;
    bool ack_due = false;
    {
      const std::lock_guard lock(mutex_);
      if (IsZero(remote_)) {
        // Only the answer to this session's reset names it: a recording of the server's packets to
        // another client passes the shared key's check just as well.
        if (watch || packet.local_session == local_ || packet.ack_ids.empty() ||
            packet.ack_remote_session != local_) {
          continue;
        }
        remote_ = packet.local_session;
      } else if (packet.local_session != remote_) {
        // Dropped before AcceptLocked, so a foreign packet uses up no id and can't move
        // receive_time_ forward.
        continue;
      }
      // A recording of the server's packets, sent again by anyone, would start a key the server
      // never asked for, or speak for it in a later key of the same id.
      if (crypt_ != nullptr && !AcceptLocked(decoded->packet_id, decoded->net_time)) continue;
      if (packet.key_id != key_id_) {
        // A soft reset of another key starts that key; anything else of an old key is past.
        if (watch && packet.opcode == Opcode::kControlSoftResetV1) {
          // Neither counted nor made due yet, because the numbering still belongs to the old key;
          // SendSoftReset does both once it has switched.
          server_soft_reset_.emplace(packet.key_id, packet.message_id);
          return std::move(packet);
        }
        continue;
      }
      // WaitForSoftReset takes any soft reset it is given as a new key, so one of the current key
      // must not reach it.
      if (watch && packet.opcode == Opcode::kControlSoftResetV1) continue;
      for (const uint32_t id : packet.ack_ids) pending_.erase(id);
      if (packet.opcode == Opcode::kAckV1) continue;
      const uint32_t id = packet.message_id;
      // With 1 expected, ids 1 to 64 pass and 65 is dropped. The subtraction wraps for an id below
      // the expected one, so the second test lets old duplicates through to be acknowledged again.
      if (id - receive_message_ >= kReceiveWindow && id >= receive_message_) continue;
      if (std::ranges::find(ack_pending_, id) == ack_pending_.end()) ack_pending_.push_back(id);
      if (id == receive_message_) {
        ++receive_message_;
        return std::move(packet);
      }
      if (id > receive_message_) receive_pending_.try_emplace(id, std::move(packet));
      ack_due = true;
    }
    // The loop goes on waiting after a duplicate or an early message, so its acknowledgement has
    // to leave now. SendAck locks mutex_ itself, hence outside the block.
    if (ack_due) TRY(SendAck(ctx));
  }
}

// Other messages met on the way are acknowledged and thrown away. The reset returned is not
// acknowledged until the caller calls SendSoftReset with its key id.
Result<uint8_t> ControlChannel::WaitForSoftReset(const Context& ctx) {
  while (true) {
    const ControlPacket packet = TRY(ReadPacket(ctx, true));
    if (packet.opcode == Opcode::kControlSoftResetV1) return packet.key_id;
    TRY(SendAck(ctx));
  }
}

ControlConn::ControlConn(std::shared_ptr<ControlChannel> channel) : channel_(std::move(channel)) {}

Result<ControlConn::Waiter> ControlConn::WaiterFor(bool read) {
  const std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrClosed);
  const TimePoint deadline = read ? read_deadline_ : write_deadline_;
  const auto& wake = read ? read_wake_ : write_wake_;
  // Context and deadline are taken under one lock, so a deadline moved afterwards cancels this
  // very context.
  return Waiter{.ctx = wake->context().WithDeadline(deadline), .deadline = deadline};
}

// A wait that ended because the deadline moved or the stream closed is looked at again.
Status ControlConn::Translate(const Error& error, bool read) {
  if (error.Is(kErrDeadlineExceeded)) return Fail(kErrTimeout);
  if (!error.Is(kErrCanceled)) return Fail(error);
  // A cancelled wait doesn't say why it ended, so the state is read again. Success here means try
  // again with a new Waiter.
  const std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrClosed);
  if ((read ? read_deadline_ : write_deadline_) <= Now()) return Fail(kErrTimeout);
  return {};
}

Result<size_t> ControlConn::Read(MutableBytes buffer) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    // Bytes left from an earlier message come first, even past the deadline: 25 bytes read into a
    // buffer of 10 come as 10, 10 and 5.
    if (read_offset_ < read_buffer_.size()) {
      const size_t count = CopyBytes(buffer, ByteView(read_buffer_).subspan(read_offset_));
      read_offset_ += count;
      return count;
    }
  }
  while (true) {
    const Waiter waiter = TRY(WaiterFor(true));
    // Checked here because the channel can hand out a parked message without looking at the
    // context.
    if (waiter.deadline <= Now()) return Fail(kErrTimeout);
    Result<ControlPacket> packet = channel_->Read(waiter.ctx);
    if (!packet) {
      TRY(Translate(packet.error(), true));
      continue;
    }
    // The message is already off the channel, so a deadline moved now must not fail the
    // acknowledgement and lose the payload. Five seconds bound the wait instead.
    TRY(channel_->SendAck(waiter.ctx.WithoutCancel().WithTimeout(std::chrono::seconds(5))));
    if (packet->opcode != Opcode::kControlV1 || packet->payload.empty()) continue;
    const size_t count = CopyBytes(buffer, packet->payload);
    const std::lock_guard lock(mutex_);
    read_buffer_.assign(packet->payload.begin() + count, packet->payload.end());
    read_offset_ = 0;
    return count;
  }
}

// 2201 bytes go as messages of 1100, 1100 and 1; an empty write sends nothing.
Status ControlConn::Write(ByteView bytes) {
  while (!bytes.empty()) {
    const Waiter waiter = TRY(WaiterFor(false));
    const ByteView part = bytes.first(std::min(bytes.size(), kMaxMessage));
    Result<uint32_t> sent = channel_->Send(waiter.ctx, Opcode::kControlV1, part);
    // A message cut short by a moved deadline is still pending, and goes again.
    if (!sent) TRY(Translate(sent.error(), false));
    bytes = bytes.subspan(part.size());
  }
  return {};
}

void ControlConn::Close() {
  std::shared_ptr<CancelSource> read_wake;
  std::shared_ptr<CancelSource> write_wake;
  {
    const std::lock_guard lock(mutex_);
    // Set before the wakes are cancelled, so that a woken waiter finds the stream closed and
    // doesn't wait again.
    closed_ = true;
    read_wake = read_wake_;
    write_wake = write_wake_;
  }
  read_wake->Cancel();
  write_wake->Cancel();
}

void ControlConn::SetReadDeadline(TimePoint deadline) {
  std::shared_ptr<CancelSource> old;
  {
    const std::lock_guard lock(mutex_);
    read_deadline_ = deadline;
    // A cancelled source can't serve later waits, so a new one takes its place. The old one wakes
    // a waiting Read, which then waits by the new deadline or times out.
    old = std::exchange(read_wake_, std::make_shared<CancelSource>());
  }
  old->Cancel();
}

void ControlConn::SetWriteDeadline(TimePoint deadline) {
  std::shared_ptr<CancelSource> old;
  {
    const std::lock_guard lock(mutex_);
    write_deadline_ = deadline;
    // Writes have a source of their own, so moving this deadline doesn't disturb a waiting Read.
    old = std::exchange(write_wake_, std::make_shared<CancelSource>());
  }
  old->Cancel();
}

}  // namespace kestrune::openvpn
