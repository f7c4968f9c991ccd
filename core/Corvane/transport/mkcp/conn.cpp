#include "core/Corvane/transport/mkcp/conn.h"

#include <algorithm>

#include "core/runtime/pipe.h"
#include "core/runtime/task.h"

namespace kestrune::mkcp {
namespace {

constexpr uint32_t kHalf = 0x7FFFFFFF;
constexpr uint32_t kSilence = 30000;
constexpr uint32_t kPingInterval = 3000;
constexpr size_t kAcksPerSegment = 128;
// What the retransmission time is reckoned from is held at this, in milliseconds.
constexpr uint32_t kMaxRtoBase = 10000;
// The peer's window, in sequence numbers from the first, until it tells us its own; a peer assumes
// ours alike.
constexpr uint32_t kFirstWindow = 32;

}  // namespace

std::shared_ptr<Conn> Conn::New(NetAddr local, NetAddr remote, uint16_t conv,
                                std::function<void()> closer, PacketWriter writer,
                                const Config& config, Clock clock, ConversationStart start) {
  auto conn =
      std::make_shared<Conn>(PassKey{}, std::move(local), std::move(remote), conv,
                             std::move(closer), std::move(writer), config, std::move(clock), start);
  (void)conn->tasks_.Spawn([conn] { conn->FlushLoop(); });
  return conn;
}

Conn::Conn(PassKey, NetAddr local, NetAddr remote, uint16_t conv, std::function<void()> closer,
           PacketWriter writer, const Config& config, Clock clock, ConversationStart start)
    : config_(config),
      local_(std::move(local)),
      remote_(std::move(remote)),
      conv_(conv),
      clock_(clock != nullptr ? std::move(clock) : Clock(Now)),
      created_(clock_() - std::chrono::milliseconds(start.time)),
      uplink_window_(config.UplinkWindow()),
      downlink_window_(config.DownlinkWindow()),
      ack_reach_(std::max(downlink_window_, kFirstWindow)),
      mss_(std::max<size_t>(int64_t(config.Mtu()) - int64_t(writer.overhead()) - 18, 576)),
      closer_(std::move(closer)),
      writer_(std::move(writer)),
      min_rtt_(config.Tti()),
      rto_updated_(start.time),
      state_begin_(start.time),
      last_incoming_(start.time),
      last_ping_(start.time),
      recv_next_(start.number),
      acks_heard_(start.number),
      next_ack_drop_(start.number + 2 * ack_reach_),
      send_next_(start.number),
      first_unacked_(start.number),
      remote_recv_win_(start.number + kFirstWindow),
      control_window_(uplink_window_) {}

Conn::~Conn() { tasks_.Cancel(); }

uint32_t Conn::NowLocked() const {
  return uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - created_).count());
}

State Conn::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

void Conn::WakeLocked(bool readers, bool writers) {
  if (readers) readable_.NotifyAll();
  if (writers) writable_.NotifyAll();
}

void Conn::RequestFlushLocked() {
  flush_requested_ = true;
  flush_.NotifyAll();
}

void Conn::SetStateLocked(State state, uint32_t now) {
  if (state_ == state) return;
  state_ = state;
  state_begin_ = now;
  switch (state) {
    case State::kOpen:
      break;
    case State::kClosing:
      WakeLocked(true, true);
      break;
    case State::kPeerClosing:
      send_window_.clear();
      total_in_flight_ = 0;
      WakeLocked(false, true);
      break;
    case State::kTerminating:
    case State::kPeerTerminating:
    case State::kFinished:
      send_window_.clear();
      total_in_flight_ = 0;
      WakeLocked(true, true);
      break;
  }
  flush_.NotifyAll();
}

void Conn::Terminate() {
  std::function<void()> closer;
  {
    const std::lock_guard lock(mutex_);
    if (terminated_) return;
    terminated_ = true;
    SetStateLocked(State::kFinished, NowLocked());
    WakeLocked(true, true);
    closer = std::move(closer_);
  }
  tasks_.Cancel();
  if (closer) closer();
}

bool Conn::ReadableLocked() const { return read_pos_ < read_buf_.size(); }

// Holds back what is in order while a window's worth waits unread, so that a slow reader costs at
// most a window in memory and the sender sees the window fill.
void Conn::DeliverLocked() {
  const size_t limit = size_t(downlink_window_) * mss_;
  bool delivered = false;
  while (read_buf_.size() - read_pos_ < limit) {
    const auto found = recv_cache_.find(recv_next_);
    if (found == recv_cache_.end()) break;
    if (read_pos_ > 0 && read_pos_ == read_buf_.size()) {
      read_buf_.clear();
      read_pos_ = 0;
    }
    read_buf_.insert(read_buf_.end(), found->second.payload.begin(), found->second.payload.end());
    recv_cache_bytes_ -= found->second.payload.size();
    recv_cache_.erase(found);
    ++recv_next_;
    delivered = true;
  }
  if (!delivered) return;
  // A reach at a time, which costs each segment little.
  if (Diff(recv_next_, next_ack_drop_) >= 0) {
    DropAcksBelowLocked(recv_next_ - ack_reach_);
    next_ack_drop_ = recv_next_ + ack_reach_;
  }
  WakeLocked(true, false);
}

bool Conn::ReadEndedLocked() const {
  return state_ == State::kClosing || state_ == State::kTerminating || state_ == State::kFinished;
}

Result<size_t> Conn::Read(MutableBytes buffer) {
  YieldOccasionally();
  std::unique_lock lock(mutex_);
  TRY(read_deadline_.Wait(lock, readable_, [&] { return ReadableLocked() || ReadEndedLocked(); }));
  if (!ReadableLocked()) {
    // What came from a peer that vanished is no whole.
    if (silent_) return Fail(Error(kErrConnectionTimedOut, "mkcp: the peer has stopped answering"));
    // Nor is what came beyond a segment that never did, once the peer has ended.
    if (!recv_cache_.empty() && !closed_here_) {
      return Fail(Error(kErrUnexpectedEof, "mkcp: the conversation ended with data missing"));
    }
    return Fail(kErrEof);
  }
  const size_t count = std::min(buffer.size(), read_buf_.size() - read_pos_);
  std::copy_n(read_buf_.begin() + ptrdiff_t(read_pos_), count, buffer.begin());
  read_pos_ += count;
  if (read_pos_ == read_buf_.size()) {
    read_buf_.clear();
    read_pos_ = 0;
  } else if (read_pos_ > 65536 && read_pos_ * 2 > read_buf_.size()) {
    read_buf_.erase(read_buf_.begin(), read_buf_.begin() + ptrdiff_t(read_pos_));
    read_pos_ = 0;
  }
  DeliverLocked();
  RequestFlushLocked();
  return count;
}

Status Conn::WaitReadable() {
  std::unique_lock lock(mutex_);
  return read_deadline_.Wait(lock, readable_,
                             [&] { return ReadableLocked() || ReadEndedLocked(); });
}

Status Conn::Write(ByteView bytes) {
  const size_t limit = config_.WriteBuffer() / config_.Mtu();
  while (!bytes.empty()) {
    const ByteView chunk = bytes.first(std::min(bytes.size(), mss_));
    std::unique_lock lock(mutex_);
    TRY(write_deadline_.Wait(
        lock, writable_, [&] { return state_ != State::kOpen || send_window_.size() <= limit; }));
    if (state_ != State::kOpen) return Fail(kErrClosedPipe);
    DataSegment& segment = send_window_.emplace_back();
    segment.number = send_next_++;
    segment.payload.assign(chunk.begin(), chunk.end());
    WakeLocked(false, true);
    RequestFlushLocked();
    bytes = bytes.subspan(chunk.size());
  }
  return {};
}

void Conn::Close() {
  bool terminate = false;
  {
    const std::lock_guard lock(mutex_);
    closed_here_ = true;
    const uint32_t now = NowLocked();
    switch (state_) {
      case State::kOpen:
        SetStateLocked(State::kClosing, now);
        break;
      case State::kPeerClosing:
        SetStateLocked(State::kTerminating, now);
        break;
      case State::kPeerTerminating:
        SetStateLocked(State::kFinished, now);
        terminate = true;
        break;
      default:
        return;
    }
    RequestFlushLocked();
  }
  if (terminate) Terminate();
}

void Conn::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  read_deadline_.Set(deadline, readable_);
}

void Conn::SetWriteDeadline(TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  write_deadline_.Set(deadline, writable_);
}

void Conn::HandleOptionLocked(uint8_t option, uint32_t now) {
  if ((option & kOptionClose) == 0) return;
  if (state_ == State::kOpen) SetStateLocked(State::kPeerClosing, now);
  if (state_ == State::kClosing) SetStateLocked(State::kTerminating, now);
}

void Conn::ForgetSentLocked(const DataSegment& segment) {
  if (segment.transmit > 0 && total_in_flight_ > 0) --total_in_flight_;
}

void Conn::ProcessReceivingNextLocked(uint32_t receiving_next) {
  const size_t before = send_window_.size();
  std::erase_if(send_window_, [&](const DataSegment& segment) {
    if (Diff(segment.number, receiving_next) >= 0) return false;
    ForgetSentLocked(segment);
    return true;
  });
  const uint32_t first = send_window_.empty() ? send_next_ : send_window_.front().number;
  if (first != first_unacked_) {
    first_unacked_ = first;
    first_unacked_updated_ = true;
  }
  if (send_window_.size() != before) WakeLocked(false, true);
}

bool Conn::ProcessAckLocked(uint32_t number) {
  if (Diff(number, first_unacked_) < 0 || Diff(number, send_next_) >= 0) return false;
  if (send_window_.empty()) return false;
  // The window holds its numbers in order, from the first: a peer that acknowledges what has left
  // it already, up to 255 numbers a segment, would otherwise have each search it all.
  const uint32_t front = send_window_.front().number;
  const auto found =
      std::partition_point(send_window_.begin(), send_window_.end(),
                           [&](const DataSegment& s) { return s.number - front < number - front; });
  if (found == send_window_.end() || found->number != number) return false;
  ForgetSentLocked(*found);
  send_window_.erase(found);
  const uint32_t first = send_window_.empty() ? send_next_ : send_window_.front().number;
  if (first != first_unacked_) {
    first_unacked_ = first;
    first_unacked_updated_ = true;
  }
  WakeLocked(false, true);
  return true;
}

// An item leaves once the peer's sending number passes it, which shows that the peer heard it.
// Nothing that came since lies below a sending number of the peer's that came before: the number
// of what the peer has not heard is never past what we have received.
void Conn::PeerHeardAcksBelowLocked(uint32_t sending_next) {
  if (Diff(acks_heard_, sending_next) >= 0) return;
  acks_heard_ = sending_next;
  DropAcksBelowLocked(sending_next);
}

// An item also leaves, at the latest, once it lies two reaches below our receiving number. Every
// segment that we send carries that number, which tells the peer of everything below it, so that
// such an item tells it nothing more. A peer's sending number lags what we have received by at
// most our window, or by what it sends between two of its passes, and passes the item soon
// enough; a peer that keeps its sending number where it was would otherwise have the list grow
// with all that it sends, each of its segments search the list and each pass walk it.
void Conn::DropAcksBelowLocked(uint32_t floor) {
  const size_t before = ack_list_.size();
  std::erase_if(ack_list_, [&](const AckItem& item) { return Diff(item.number, floor) < 0; });
  if (ack_list_.size() != before) ack_dirty_ = true;
}

void Conn::UpdateRttLocked(uint32_t rtt, uint32_t now) {
  if (rtt > kHalf) return;
  if (srtt_ == 0) {
    srtt_ = rtt;
    rtt_variation_ = rtt / 2;
  } else {
    const uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rtt_variation_ = (3 * rtt_variation_ + delta) / 4;
    srtt_ = std::max((rtt + 7 * srtt_) / 8, min_rtt_);
  }
  const uint32_t extra = min_rtt_ < 4 * rtt_variation_ ? 4 * rtt_variation_ : rtt_variation_;
  rto_ = std::min(srtt_ + extra, kMaxRtoBase) * 5 / 4;
  rto_updated_ = now;
}

void Conn::OnPacketLossLocked(uint32_t rate) {
  if (rto_ == 0) return;
  if (rate > 14) {
    control_window_ = 3 * control_window_ / 4;
  } else if (rate <= 5) {
    control_window_ += control_window_ / 4;
  }
  control_window_ =
      std::clamp<uint32_t>(control_window_, 16, std::max<uint32_t>(2 * uplink_window_, 16));
}

void Conn::Input(std::vector<Segment> segments) {
  if (segments.empty()) return;
  bool terminate = false;
  {
    const std::lock_guard lock(mutex_);
    if (state_ == State::kFinished) return;
    const uint32_t now = NowLocked();
    last_incoming_ = now;
    const size_t unacknowledged = send_window_.size();
    bool flush = false;
    for (Segment& any : segments) {
      if (ConversationOf(any) != conv_) break;
      if (auto* command = std::get_if<CommandSegment>(&any)) {
        HandleOptionLocked(command->option, now);
        if (command->command == kCommandTerminate) {
          if (state_ == State::kOpen || state_ == State::kPeerClosing) {
            SetStateLocked(State::kPeerTerminating, now);
          } else if (state_ == State::kClosing) {
            SetStateLocked(State::kTerminating, now);
          } else if (state_ == State::kTerminating) {
            SetStateLocked(State::kFinished, now);
            terminate = true;
          }
        }
        ProcessReceivingNextLocked(command->receiving_next);
        PeerHeardAcksBelowLocked(command->sending_next);
        // No longer than our own estimate gives: a time of more than half the clock's range
        // would have each segment due again at once, at every pass, and one of less nothing
        // sent again for weeks.
        if (command->peer_rto != 0 && now - rto_updated_ >= 3000) {
          rto_updated_ = now;
          rto_ = std::min(command->peer_rto, kMaxRtoBase * 5 / 4);
        }
        if (command->option == kOptionClose || command->command == kCommandTerminate) {
          WakeLocked(true, true);
        }
      } else if (auto* data = std::get_if<DataSegment>(&any)) {
        HandleOptionLocked(data->option, now);
        PeerHeardAcksBelowLocked(data->sending_next);
        const bool stored = recv_cache_.contains(data->number);
        // Segments may be larger than ours: beyond the bytes that a window of ours holds, those
        // that can't be delivered next are left unacknowledged for the peer to send again.
        const bool fits =
            stored || data->number == recv_next_ ||
            recv_cache_bytes_ + data->payload.size() <= size_t(downlink_window_) * mss_;
        if (data->number - recv_next_ < downlink_window_ && fits) {
          // Only a segment that is held until it can be delivered can be listed already.
          const auto known =
              stored ? std::find_if(ack_list_.begin(), ack_list_.end(),
                                    [&](const AckItem& i) { return i.number == data->number; })
                     : ack_list_.end();
          if (known == ack_list_.end()) {
            ack_list_.push_back({data->number, data->timestamp, 0});
          } else {
            known->timestamp = data->timestamp;
            known->next_flush = 0;
          }
          ack_dirty_ = true;
          if (!stored) {
            recv_cache_bytes_ += data->payload.size();
            recv_cache_.emplace(data->number, std::move(*data));
          }
        }
        DeliverLocked();
        flush = true;
      } else {
        auto& ack = std::get<AckSegment>(any);
        HandleOptionLocked(ack.option, now);
        // Only forward: an acknowledgement that comes late tells of a window that has moved on.
        if (Diff(ack.receiving_window, remote_recv_win_) > 0) {
          remote_recv_win_ = ack.receiving_window;
        }
        ProcessReceivingNextLocked(ack.receiving_next);
        if (!ack.numbers.empty()) {
          uint32_t largest = 0;
          bool removed_largest = false;
          bool first = true;
          for (const uint32_t number : ack.numbers) {
            const bool removed = ProcessAckLocked(number);
            if (first || Diff(number, largest) > 0) {
              largest = number;
              removed_largest = removed;
              first = false;
            }
          }
          if (removed_largest) {
            if (const uint32_t d = rto_ / 3; d > 0) {
              for (DataSegment& segment : send_window_) {
                if (Diff(segment.number, largest) >= 0) break;
                if (segment.transmit > 0 && segment.timeout > d) segment.timeout -= d;
              }
            }
            if (now - ack.timestamp < 10000) UpdateRttLocked(now - ack.timestamp, now);
          }
          flush = true;
        }
      }
    }
    if (send_window_.size() < unacknowledged) acknowledged_.store(Now(), std::memory_order_relaxed);
    if (flush) RequestFlushLocked();
  }
  if (terminate) Terminate();
}

CommandSegment Conn::CommandLocked(uint8_t command) const {
  return {.conv = conv_,
          .command = command,
          .option = uint8_t(state_ == State::kClosing ? kOptionClose : 0),
          .sending_next = first_unacked_,
          .receiving_next = recv_next_,
          .peer_rto = rto_};
}

AckSegment Conn::NewAckLocked() const {
  return {.conv = conv_,
          .option = uint8_t(state_ == State::kClosing ? kOptionClose : 0),
          .receiving_window = recv_next_ + downlink_window_,
          .receiving_next = recv_next_};
}

void Conn::FlushAcksLocked(uint32_t now, std::vector<Segment>& out) {
  if (ack_list_.empty()) return;
  AckSegment segment = NewAckLocked();
  std::vector<uint32_t> pending;
  for (AckItem& item : ack_list_) {
    // Zero is a number not yet acknowledged, due at once.
    if (item.next_flush == 0 || Diff(now, item.next_flush) >= 0) {
      // The latest of the segments' times, from the first: the peer reckons its round trip from it.
      if (segment.numbers.empty() || Diff(item.timestamp, segment.timestamp) > 0) {
        segment.timestamp = item.timestamp;
      }
      segment.numbers.push_back(item.number);
      item.next_flush = now + std::max<uint32_t>(rto_ / 2, 20);
      if (segment.numbers.size() == kAcksPerSegment) {
        out.emplace_back(std::exchange(segment, NewAckLocked()));
        ack_dirty_ = false;
      }
    } else if (pending.size() < kAcksPerSegment) {
      pending.push_back(item.number);
    }
  }
  if (!ack_dirty_ && segment.numbers.empty()) return;
  for (const uint32_t number : pending) {
    if (segment.numbers.size() >= kAcksPerSegment) break;
    segment.numbers.push_back(number);
  }
  out.emplace_back(std::move(segment));
  ack_dirty_ = false;
}

void Conn::FlushSendLocked(uint32_t now, std::vector<Segment>& out) {
  if (send_window_.empty()) {
    if (first_unacked_updated_) {
      first_unacked_updated_ = false;
      last_ping_ = now;
      out.emplace_back(CommandLocked(kCommandPing));
    }
    return;
  }
  uint32_t window = std::min(remote_recv_win_ - first_unacked_, uplink_window_);
  if (config_.congestion) window = std::min(window, control_window_);
  const uint64_t limit = uint64_t(window) * 20;
  uint64_t sent = 0;
  uint32_t retransmissions = 0;
  for (DataSegment& segment : send_window_) {
    // The peer drops unread what lies past the window it told: such a segment would only be sent
    // again.
    if (sent >= limit || Diff(segment.number, remote_recv_win_) >= 0) break;
    // A segment not sent yet is due at once, whatever the clock reads.
    if (segment.transmit > 0 && Diff(now, segment.timeout) < 0) continue;
    if (segment.transmit > 0) {
      ++retransmissions;
    } else {
      ++total_in_flight_;
    }
    segment.conv = conv_;
    segment.timestamp = now;
    segment.sending_next = first_unacked_;
    segment.option = state_ == State::kClosing ? kOptionClose : 0;
    ++segment.transmit;
    segment.timeout = now + std::max(rto_, config_.Tti());
    DataSegment copy = segment;
    out.emplace_back(std::move(copy));
    ++sent;
  }
  if (config_.congestion && sent > 0 && total_in_flight_ != 0) {
    OnPacketLossLocked(retransmissions * 100 / total_in_flight_);
  }
  first_unacked_updated_ = false;
}

void Conn::Flush() {
  std::vector<Segment> out;
  bool finished = false;
  {
    const std::lock_guard lock(mutex_);
    if (state_ == State::kFinished) return;
    const uint32_t now = NowLocked();
    // A peer that stopped answering while it was closing is given up on as well. Until it ends the
    // conversation, what it sent may still be missing: its close flag rides on whichever segment
    // goes, its first or a resent one.
    if (now - last_incoming_ >= kSilence) {
      if (state_ == State::kOpen || state_ == State::kPeerClosing) silent_ = true;
      if (state_ == State::kOpen) SetStateLocked(State::kClosing, now);
      if (state_ == State::kPeerClosing) SetStateLocked(State::kTerminating, now);
    }
    if (state_ == State::kClosing && send_window_.empty()) {
      SetStateLocked(State::kTerminating, now);
    }
    if (state_ == State::kTerminating) {
      out.emplace_back(CommandLocked(kCommandTerminate));
      last_ping_ = now;
      if (now - state_begin_ > 8000) {
        SetStateLocked(State::kFinished, now);
        finished = true;
      }
    } else {
      if (state_ == State::kPeerTerminating && now - state_begin_ > 4000) {
        SetStateLocked(State::kTerminating, now);
      }
      if (state_ == State::kClosing && now - state_begin_ > 15000) {
        SetStateLocked(State::kTerminating, now);
      }
      FlushAcksLocked(now, out);
      FlushSendLocked(now, out);
      if (now - last_ping_ >= kPingInterval) {
        out.emplace_back(CommandLocked(kCommandPing));
        last_ping_ = now;
      }
    }
  }
  Send(out);
  if (finished) Terminate();
}

// A refused datagram is tried again a few times, 100 ms apart, for a socket that is short of room
// for a moment. The pass shares those retries: a path that refuses everything, as a socket does
// while the peer's port is gone, would otherwise hold the flush for a window of segments times the
// retries, minutes in which no timer of the conversation runs. What is dropped is sent again. A
// closed socket refuses the rest of the pass alike, and for good: the pass ends at once.
void Conn::Send(const std::vector<Segment>& segments) {
  const std::lock_guard lock(send_mutex_);
  int retries = 4;
  for (const Segment& segment : segments) {
    while (true) {
      const Status sent = writer_.WriteSegment(segment);
      if (sent) break;
      if (sent.error().Is(kErrClosed)) return;
      if (retries == 0) break;
      --retries;
      Sleep(std::chrono::milliseconds(100));
    }
  }
}

void Conn::FlushLoop() {
  const Duration tick = std::chrono::milliseconds(config_.Tti());
  TimePoint next = Now() + tick;
  std::unique_lock lock(mutex_);
  while (state_ != State::kFinished) {
    while (!flush_requested_ && state_ != State::kFinished && Now() < next) {
      flush_.WaitOnce(lock, next);
    }
    if (state_ == State::kFinished) break;
    if (Now() >= next) next = Now() + tick;
    flush_requested_ = false;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

}  // namespace kestrune::mkcp
