// Streams: their flow control, the data that arrives out of order, and the application's calls.
#include "core/wire/quic/core.h"

namespace kestrune::quic {
namespace {

// What data that comes in order is gathered in for the reader.
constexpr size_t kReadyRun = 64 * 1024;

// The least round trip that a window's growth is judged by. An update does not bring back data in
// the path's round trip alone: the reader's loop, the sender's and the peer's writer must each have
// their turn. On loopback the smoothed RTT is tens of microseconds, less than those turns take once
// several streams share the loops: judged by it alone, a window that holds its stream back is never
// read fast enough to grow.
constexpr Duration kMinWindowRtt = std::chrono::milliseconds(5);

bool IsBidi(StreamId id) { return (id & 0x02) == 0; }
bool IsClientStream(StreamId id) { return (id & 0x01) == 0; }
int Kind(StreamId id) { return IsBidi(id) ? 0 : 1; }

}  // namespace

StreamState* Core::FindStream(StreamId id) {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second;
}

const StreamState* Core::FindStream(StreamId id) const {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second;
}

uint64_t Core::PeerStreamLimit(int kind) const {
  const uint64_t open = kind == 0 ? config_.max_incoming_streams : config_.max_incoming_uni_streams;
  return std::min<uint64_t>(peer_closed_[kind] + open, kMaxStreamLimit);
}

uint64_t Core::InitialSendMax(StreamId id) const {
  if (!peer_params_) return 0;
  const bool local = IsClientStream(id) == is_client();
  if (!IsBidi(id)) return peer_params_->initial_max_stream_data_uni;
  // The peer's "local" is the streams that it opened, which are remote to us.
  return local ? peer_params_->initial_max_stream_data_bidi_remote
               : peer_params_->initial_max_stream_data_bidi_local;
}

void Core::WakeStream(const StreamState& stream) {
  if (stream.signal == nullptr) return;
  if (std::find(stream_wakes_.begin(), stream_wakes_.end(), stream.signal) == stream_wakes_.end()) {
    stream_wakes_.push_back(stream.signal);
  }
}

void Core::WakeAllStreams() {
  for (const auto& [id, stream] : streams_) {
    if (stream.signal != nullptr) stream.signal->NotifyAll();
  }
}

void Core::Notify(const std::vector<std::shared_ptr<Condition>>& signals) {
  for (const auto& signal : signals) signal->NotifyAll();
}

void Core::WaitOnStream(Lock& lock, StreamState& stream, TimePoint deadline) {
  if (stream.signal == nullptr) stream.signal = std::make_shared<Condition>();
  const std::shared_ptr<Condition> signal = stream.signal;
  signal->WaitOnce(lock, deadline);
}

StreamState& Core::CreateStream(StreamId id) {
  StreamState& stream = streams_[id];
  stream.id = id;
  stream.local = IsClientStream(id) == is_client();
  stream.can_send = IsBidi(id) || stream.local;
  stream.can_receive = IsBidi(id) || !stream.local;
  stream.send_max = InitialSendMax(id);
  stream.recv_window = config_.initial_stream_window;
  stream.recv_max = stream.can_receive ? config_.initial_stream_window : 0;
  return stream;
}

Result<StreamState*> Core::PeerStream(uint64_t id, bool sending) {
  const auto sid = static_cast<StreamId>(id);
  const bool local = IsClientStream(sid) == is_client();
  if (sending && local && !IsBidi(sid)) {
    return Violation(TransportCode::kStreamStateError, "data on a stream that only we send on");
  }
  if (!sending && !local && !IsBidi(sid)) {
    return Violation(TransportCode::kStreamStateError, "peer stopping its own send-only stream");
  }
  if (StreamState* stream = FindStream(sid)) return stream;
  const int kind = Kind(sid);
  const uint64_t index = id >> 2;
  if (local) {
    if (index >= local_opened_[kind]) {
      return Violation(TransportCode::kStreamStateError, "frame for a stream not yet opened");
    }
    return nullptr;  // one that has ended
  }
  if (index < peer_opened_[kind]) {
    // Opened earlier, by a frame for a stream above it, or ended already.
    if (peer_done_[kind].Contains(index)) return nullptr;
    return &CreateStream(sid);
  }
  if (index >= peer_limit_[kind]) {
    return Violation(TransportCode::kStreamLimitError, "peer opened too many streams");
  }
  // Opening one opens those below it, which cost nothing until something names them.
  peer_opened_[kind] = index + 1;
  app_event_ = true;  // for AcceptStream
  return &CreateStream(sid);
}

Status Core::OnStream(const StreamFrame& frame) {
  StreamState* stream = TRY(PeerStream(frame.stream_id, true));
  if (stream == nullptr) return {};
  const uint64_t end = frame.offset + frame.data.size();
  if (stream->final_size && end > *stream->final_size) {
    return Violation(TransportCode::kFinalSizeError, "data past the final size");
  }
  if (frame.fin) {
    if ((stream->final_size && *stream->final_size != end) || end < stream->recv_highest) {
      return Violation(TransportCode::kFinalSizeError, "final size changed");
    }
    stream->final_size = end;
  }
  if (end > stream->recv_max) {
    return Violation(TransportCode::kFlowControlError, "stream data beyond its window");
  }
  if (end > stream->recv_highest) {
    recv_data_ += end - stream->recv_highest;
    stream->recv_highest = end;
    if (recv_data_ > recv_max_data_) {
      return Violation(TransportCode::kFlowControlError, "data beyond the connection's window");
    }
  }
  if (stream->read_canceled) {
    // Never to be read: the connection's window has it back at once, and a stream that now knows
    // its end is done.
    CreditConnection(stream->recv_highest - stream->recv_read);
    stream->recv_read = stream->recv_highest;
    MaybeForgetStream(*stream);
    return {};
  }
  if (stream->peer_reset_code) return {};

  // Each byte is kept once, so what is held is bounded by the windows.
  uint64_t position = std::max(frame.offset, stream->recv_contiguous);
  auto& pending = stream->recv_pending;
  // In order, as nearly all of it comes: straight to the reader, in runs of a few dozen packets.
  if (pending.empty() && frame.offset <= stream->recv_contiguous && end > position) {
    const ByteView piece = frame.data.subspan(position - frame.offset);
    std::deque<Bytes>& ready = stream->recv_ready;
    if (ready.empty() || ready.back().size() + piece.size() > ready.back().capacity()) {
      ready.emplace_back().reserve(std::max(piece.size(), kReadyRun));
    }
    Append(ready.back(), piece);
    buffered_ += piece.size();
    stream->recv_contiguous = end;
    WakeStream(*stream);
    return {};
  }
  if (auto next = pending.upper_bound(position); next != pending.begin()) {
    const auto previous = std::prev(next);
    position = std::max(position, previous->first + previous->second.size());
  }
  while (position < end) {
    const auto next = pending.lower_bound(position);
    const uint64_t gap_end = next == pending.end() ? end : std::min(end, next->first);
    if (gap_end > position) {
      const ByteView piece = frame.data.subspan(position - frame.offset, gap_end - position);
      pending.emplace_hint(next, position, ToBytes(piece));
      buffered_ += piece.size();
    }
    if (next == pending.end()) break;
    position = std::max(gap_end, next->first + next->second.size());
  }
  const uint64_t contiguous = stream->recv_contiguous;
  while (!pending.empty() && pending.begin()->first == stream->recv_contiguous) {
    auto first = pending.begin();
    stream->recv_contiguous += first->second.size();
    stream->recv_ready.push_back(std::move(first->second));
    pending.erase(first);
  }
  if (stream->recv_contiguous != contiguous || frame.fin) WakeStream(*stream);
  return {};
}

Status Core::OnResetStream(const ResetStreamFrame& frame) {
  StreamState* stream = TRY(PeerStream(frame.stream_id, true));
  if (stream == nullptr) return {};
  if ((stream->final_size && *stream->final_size != frame.final_size) ||
      frame.final_size < stream->recv_highest) {
    return Violation(TransportCode::kFinalSizeError, "reset with another final size");
  }
  if (frame.final_size > stream->recv_max) {
    return Violation(TransportCode::kFlowControlError, "reset beyond the stream's window");
  }
  recv_data_ += frame.final_size - stream->recv_highest;
  stream->recv_highest = frame.final_size;
  stream->final_size = frame.final_size;
  if (!stream->peer_reset_code) {
    stream->peer_reset_code = frame.code;
    // What will never be read is credited to the connection at once.
    const uint64_t unread = frame.final_size - stream->recv_read;
    stream->recv_read = frame.final_size;
    for (const auto& [offset, piece] : stream->recv_pending) buffered_ -= piece.size();
    for (const Bytes& piece : stream->recv_ready) buffered_ -= piece.size();
    buffered_ += stream->recv_ready_front;
    stream->recv_pending.clear();
    stream->recv_ready.clear();
    stream->recv_ready_front = 0;
    CreditConnection(unread);
  }
  WakeStream(*stream);
  MaybeForgetStream(*stream);
  return {};
}

Status Core::OnStopSending(const StopSendingFrame& frame) {
  StreamState* stream = TRY(PeerStream(frame.stream_id, false));
  if (stream == nullptr) return {};
  if (!stream->stop_code) stream->stop_code = frame.code;
  if (!stream->reset_code && !stream->fin_acked) {
    stream->reset_code = frame.code;
    stream->reset_pending = true;
    Queue(*stream);
  }
  WakeStream(*stream);
  return {};
}

Status Core::OnMaxStreamData(const MaxStreamDataFrame& frame) {
  StreamState* stream = TRY(PeerStream(frame.stream_id, false));
  if (stream == nullptr) return {};
  if (!stream->can_send) {
    return Violation(TransportCode::kStreamStateError, "MAX_STREAM_DATA for a receive-only stream");
  }
  if (frame.maximum > stream->send_max) {
    stream->send_max = frame.maximum;
    Queue(*stream);
    WakeStream(*stream);  // a writer may have more room
  }
  return {};
}

void Core::MaybeForgetStream(StreamState& stream) {
  if (!stream.SendDone() || !stream.ReceiveDone() || stream.reset_pending ||
      stream.stop_sending_pending || stream.writing) {
    return;
  }
  if (!stream.local) {
    // The peer may open another in its place, unless its limit is at the ceiling already: a
    // frame that repeats a limit grants nothing, and a browser takes one that high for a protocol
    // violation and closes the connection, with the responses that it has yet to read.
    const int kind = Kind(stream.id);
    peer_closed_[kind]++;
    if (PeerStreamLimit(kind) > peer_limit_[kind]) max_streams_pending_[kind] = true;
    const auto index = static_cast<uint64_t>(stream.id) >> 2;
    peer_done_[kind].Add(index, index + 1);
  }
  for (const auto& [offset, piece] : stream.recv_pending) buffered_ -= piece.size();
  for (const Bytes& piece : stream.recv_ready) buffered_ -= piece.size();
  WakeStream(stream);
  streams_.erase(stream.id);
}

void Core::OnStreamRead(StreamState& stream, size_t count) {
  stream.recv_read += count;
  buffered_ -= count;
  const TimePoint now = Clock();
  const Duration rtt = WindowRtt();
  if (stream.can_receive && !stream.final_size &&
      stream.recv_max - stream.recv_read < stream.recv_window / 2) {
    // Read quickly again: the window is the bottleneck, so it grows.
    if (now - stream.recv_window_time < 2 * rtt) {
      stream.recv_window = std::min<uint64_t>(stream.recv_window * 2, config_.max_stream_window);
      // The connection's window stays half as wide again as any stream's, so that one that is
      // then left unread at its whole window still leaves the others room.
      recv_window_ = std::max<uint64_t>(
          recv_window_,
          std::min(stream.recv_window + stream.recv_window / 2, ConnectionWindowCeiling()));
    }
    stream.recv_window_time = now;
    stream.recv_max = stream.recv_read + stream.recv_window;
    stream.max_stream_data_pending = true;
    stream_windows_pending_ = true;
    Queue(stream);
  }
  CreditConnection(count);
}

Duration Core::WindowRtt() const {
  return rtt_.has_sample() ? std::max(rtt_.smoothed(), kMinWindowRtt)
                           : std::chrono::milliseconds(100);
}

uint64_t Core::StreamWindow(StreamId id) const {
  const std::lock_guard lock(mutex_);
  const StreamState* stream = FindStream(id);
  return stream == nullptr ? 0 : stream->recv_window;
}

uint64_t Core::ConnectionWindowCeiling() const {
  return std::min<uint64_t>(config_.max_connection_window, config_.max_connection_buffer);
}

void Core::CreditConnection(uint64_t count) {
  read_data_ += count;
  // What has come and is not yet read, a stream that nobody reads among it, leaves the others the
  // rest of the window: the update goes once they have read half of that rest. Half of the whole
  // window they would never reach while one stream holds half of it, and every stream would wait.
  const uint64_t held = recv_data_ - read_data_;
  const uint64_t rest = recv_window_ > held ? recv_window_ - held : 0;
  const uint64_t gain = read_data_ + recv_window_ - recv_max_data_;
  if (gain > 0 && 2 * gain > rest) {
    const TimePoint now = Clock();
    if (now - recv_window_time_ < 2 * WindowRtt()) {
      recv_window_ = std::min<uint64_t>(recv_window_ * 2, ConnectionWindowCeiling());
    }
    recv_window_time_ = now;
    recv_max_data_ = read_data_ + recv_window_;
    max_data_pending_ = true;
  }
}

Status Core::WaitFor(Lock& lock, const Context& ctx, TimePoint deadline,
                     const std::function<bool()>& ready) {
  const CancelHook hook(ctx, [this] { app_signal_.NotifyAll(); });
  while (!ready()) {
    if (finished_ || closing_ || draining_) return Fail(close_error_);
    TRY(ctx.Check());
    const TimePoint until = std::min(deadline, ctx.deadline());
    if (Now() >= deadline) return Fail(kErrTimeout);
    app_signal_.WaitOnce(lock, until);
  }
  return {};
}

Result<StreamId> Core::OpenStream(bool bidi, const Context* wait) {
  Lock lock(mutex_);
  const int kind = bidi ? 0 : 1;
  if (close_reason_) return Fail(close_error_);
  if (local_opened_[kind] >= local_limit_[kind]) {
    if (wait == nullptr) {
      streams_blocked_pending_[kind] = true;
      lock.unlock();
      WakeSender();
      return Fail(kErrStreamLimit);
    }
    streams_blocked_pending_[kind] = true;
    WakeSender();
    TRY(WaitFor(lock, *wait, kNoDeadline,
                [&] { return local_opened_[kind] < local_limit_[kind]; }));
  }
  const uint64_t index = local_opened_[kind]++;
  const StreamId id = static_cast<StreamId>((index << 2) | (is_client() ? 0 : 1) | (bidi ? 0 : 2));
  CreateStream(id).accepted = true;
  return id;
}

Result<StreamId> Core::AcceptStream(bool bidi, const Context& ctx) {
  Lock lock(mutex_);
  const int kind = bidi ? 0 : 1;
  for (;;) {
    TRY(WaitFor(lock, ctx, kNoDeadline, [&] { return accept_next_[kind] < peer_opened_[kind]; }));
    const uint64_t index = accept_next_[kind]++;
    // One that ended before anyone took it is passed over.
    if (peer_done_[kind].Contains(index)) continue;
    const StreamId id =
        static_cast<StreamId>((index << 2) | (is_client() ? 1 : 0) | (bidi ? 0 : 2));
    StreamState* stream = FindStream(id);
    if (stream == nullptr) stream = &CreateStream(id);
    stream->accepted = true;
    return id;
  }
}

Result<size_t> Core::Read(StreamId id, MutableBytes buffer) {
  Lock lock(mutex_);
  StreamState* stream = FindStream(id);
  if (stream == nullptr) return Fail(kErrEof);
  if (!stream->can_receive) return Fail(kErrUnsupported);
  const auto ready = [&] {
    stream = FindStream(id);
    return stream == nullptr || !stream->recv_ready.empty() || stream->peer_reset_code ||
           stream->read_canceled ||
           (stream->final_size && stream->recv_read == *stream->final_size);
  };
  for (;;) {
    if (ready()) break;
    if (finished_ || closing_ || draining_) return Fail(close_error_);
    if (Now() >= stream->read_deadline) return Fail(kErrTimeout);
    WaitOnStream(lock, *stream, stream->read_deadline);
  }
  if (stream == nullptr) return Fail(kErrEof);
  if (stream->read_canceled) return Fail(kErrStreamCanceled);
  if (stream->peer_reset_code) return Fail(Error(kErrStreamReset, "quic: stream reset by peer"));
  if (stream->recv_ready.empty()) {
    stream->fin_read = true;
    MaybeForgetStream(*stream);
    lock.unlock();
    WakeSender();
    return Fail(kErrEof);
  }
  size_t copied = 0;
  while (copied < buffer.size() && !stream->recv_ready.empty()) {
    const Bytes& front = stream->recv_ready.front();
    const size_t count = std::min(buffer.size() - copied, front.size() - stream->recv_ready_front);
    CopyBytes(buffer.subspan(copied, count),
              ByteView(front).subspan(stream->recv_ready_front, count));
    copied += count;
    stream->recv_ready_front += count;
    if (stream->recv_ready_front == front.size()) {
      stream->recv_ready.pop_front();
      stream->recv_ready_front = 0;
    }
  }
  OnStreamRead(*stream, copied);
  const bool notify = stream->max_stream_data_pending || max_data_pending_;
  lock.unlock();
  if (notify) WakeSender();
  return copied;
}

Status Core::WaitReadable(StreamId id) {
  Lock lock(mutex_);
  for (;;) {
    StreamState* stream = FindStream(id);
    if (stream == nullptr || !stream->recv_ready.empty() || stream->peer_reset_code ||
        stream->read_canceled || stream->final_size || !stream->can_receive) {
      return {};
    }
    if (finished_ || closing_ || draining_) return Fail(close_error_);
    if (Now() >= stream->read_deadline) return Fail(kErrTimeout);
    WaitOnStream(lock, *stream, stream->read_deadline);
  }
}

Status Core::Write(StreamId id, ByteView bytes) {
  Lock lock(mutex_);
  while (!bytes.empty()) {
    StreamState* stream = FindStream(id);
    if (stream == nullptr || !stream->can_send) return Fail(kErrUnsupported);
    if (stream->write_canceled) return Fail(kErrStreamCanceled);
    if (stream->stop_code) return Fail(kErrStreamStopped);
    if (stream->fin_queued) return Fail(kErrClosed);
    if (finished_ || closing_ || draining_) return Fail(close_error_);
    const uint64_t unsent = stream->send_end - stream->send_next;
    const uint64_t allowance = stream->WriteAllowance();
    if (stream->writing || unsent >= allowance) {
      if (Now() >= stream->write_deadline) return Fail(kErrTimeout);
      (stream->writing ? stream->write_queued : stream->writer_waiting) = true;
      WaitOnStream(lock, *stream, stream->write_deadline);
      continue;
    }
    stream->writer_waiting = false;
    // The sender reads none beyond send_end, so the room stays unread until it is counted in. The
    // stream stays too.
    const MutableBytes room =
        stream->send_buffer.Extend(std::min<size_t>(bytes.size(), allowance - unsent));
    const size_t count = room.size();
    stream->writing = true;
    lock.unlock();
    CopyBytes(room, bytes.first(count));
    lock.lock();
    stream->writing = false;
    stream->send_end += count;
    bytes = bytes.subspan(count);
    Queue(*stream);
    const std::shared_ptr<Condition> queued =
        std::exchange(stream->write_queued, false) ? stream->signal : nullptr;
    // One reset meanwhile and acknowledged may have ended it.
    MaybeForgetStream(*stream);
    lock.unlock();
    WakeSender();
    if (queued != nullptr) queued->NotifyAll();
    lock.lock();
  }
  return {};
}

Status Core::CloseWrite(StreamId id) {
  {
    Lock lock(mutex_);
    StreamState* stream = FindStream(id);
    // The end goes after what a writer is copying in.
    while (stream != nullptr && stream->writing && !close_reason_) {
      stream->write_queued = true;
      WaitOnStream(lock, *stream, kNoDeadline);
      stream = FindStream(id);
    }
    if (stream == nullptr || !stream->can_send) return Fail(kErrUnsupported);
    if (close_reason_) return Fail(close_error_);
    if (stream->fin_queued || stream->reset_code) return {};
    stream->fin_queued = true;
    Queue(*stream);
  }
  WakeSender();
  return {};
}

void Core::CancelRead(StreamId id, uint64_t code) {
  std::vector<std::shared_ptr<Condition>> wakes;
  {
    const std::lock_guard lock(mutex_);
    StreamState* stream = FindStream(id);
    if (stream == nullptr || !stream->can_receive || stream->read_canceled) return;
    stream->read_canceled = true;
    // Everything that came, in order or not, goes back to the connection's window; what is still
    // on its way does as it comes.
    const uint64_t unread = stream->recv_contiguous - stream->recv_read;
    for (const auto& [offset, piece] : stream->recv_pending) buffered_ -= piece.size();
    stream->recv_pending.clear();
    stream->recv_ready.clear();
    stream->recv_ready_front = 0;
    buffered_ -= unread;
    const uint64_t given_up = stream->recv_highest - stream->recv_read;
    stream->recv_read = stream->recv_highest;
    CreditConnection(given_up);
    if (!stream->final_size && !stream->peer_reset_code) {
      stream->stop_sending_code = code;
      stream->stop_sending_pending = true;
      Queue(*stream);
    }
    WakeStream(*stream);
    MaybeForgetStream(*stream);
    wakes = TakeStreamWakes();
  }
  WakeSender();
  Notify(wakes);
}

void Core::CancelWrite(StreamId id, uint64_t code) {
  std::shared_ptr<Condition> signal;
  {
    const std::lock_guard lock(mutex_);
    StreamState* stream = FindStream(id);
    if (stream == nullptr || !stream->can_send || stream->write_canceled) return;
    stream->write_canceled = true;
    if (!stream->reset_code && !stream->fin_acked) {
      stream->reset_code = code;
      stream->reset_pending = true;
      Queue(*stream);
    }
    signal = stream->signal;
  }
  WakeSender();
  if (signal != nullptr) signal->NotifyAll();
}

void Core::CloseStream(StreamId id) {
  bool write = false;
  {
    const std::lock_guard lock(mutex_);
    const StreamState* stream = FindStream(id);
    if (stream == nullptr) return;
    write = stream->can_send;
  }
  if (write) (void)CloseWrite(id);
  CancelRead(id, 0);
  {
    const std::lock_guard lock(mutex_);
    StreamState* stream = FindStream(id);
    if (stream == nullptr || stream->SendDone() || stream->released != TimePoint{}) return;
    const Duration idle = IdleTimeout();
    if (idle == Duration::zero()) return;
    stream->released = Clock();
    released_.push_back(id);
    release_deadline_ = std::min(release_deadline_, stream->released + idle);
  }
  // The sender's timer may have to come sooner.
  WakeSender();
}

void Core::SetStreamDeadline(StreamId id, bool read, TimePoint deadline) {
  std::shared_ptr<Condition> signal;
  {
    const std::lock_guard lock(mutex_);
    StreamState* stream = FindStream(id);
    if (stream == nullptr) return;
    (read ? stream->read_deadline : stream->write_deadline) = deadline;
    signal = stream->signal;
  }
  if (signal != nullptr) signal->NotifyAll();
}

std::optional<uint64_t> Core::ResetCode(StreamId id) const {
  const std::lock_guard lock(mutex_);
  const StreamState* stream = FindStream(id);
  return stream == nullptr ? std::nullopt : stream->peer_reset_code;
}

TimePoint Core::LastSent(StreamId id) const {
  const std::lock_guard lock(mutex_);
  const StreamState* stream = FindStream(id);
  if (stream == nullptr) return {};
  const bool waiting = stream->send_next < stream->send_end || !stream->send_lost.empty();
  return SystemTime(waiting ? data_sent_ : stream->data_sent);
}

std::optional<uint64_t> Core::StopCode(StreamId id) const {
  const std::lock_guard lock(mutex_);
  const StreamState* stream = FindStream(id);
  return stream == nullptr ? std::nullopt : stream->stop_code;
}

}  // namespace kestrune::quic
