#include "core/wire/mux/session.h"

#include "core/runtime/task.h"

namespace kestrune::mux {
namespace {

constexpr size_t kReadAhead = 128 << 10;
constexpr size_t kMaxBacklog = 1024;

// Streams wait while the outbox holds this much. Answers to the peer's frames go in regardless, so
// a peer that asks without listening is held up by a second, higher mark.
constexpr size_t kOutboxLimit = 128 << 10;
constexpr size_t kOutboxFloodLimit = 1 << 20;
// Frames from this size on carry bulk data, and more are likely to follow.
constexpr size_t kBulkFrame = 4096;

// Input up to this size is joined, so that tiny frames cannot each cost a buffer.
constexpr size_t kSmallInput = 4096;

constexpr Duration kLingerTime = 5s;
constexpr Duration kBriefFlush = 1s;
constexpr Duration kPatientFlush = 30s;

}  // namespace

Session::Session(StreamPtr carrier, Liveness liveness)
    : carrier_(NewBufferedConn(std::move(carrier))), liveness_(liveness) {
  carrier_->SetReadAhead(kReadAhead);
}

void Session::Run() {
  const SessionPtr self = shared_from_this();
  {
    const std::lock_guard lock(mutex_);
    timer_.emplace([weak = weak_from_this()] {
      if (const SessionPtr session = weak.lock()) session->OnTimer();
    });
    if (liveness_.ping_after > 0s) WakeAt(After(liveness_.ping_after));
    if (liveness_.idle_timeout > 0s) WakeAt(After(liveness_.idle_timeout));
  }
  if (Spawn([self] { self->WriteFrames(); }) && Spawn([self] { self->ReadFrames(); })) return;
  const std::lock_guard lock(mutex_);
  Terminate(kErrOutOfMemory, 0s);
}

void Session::ReadFrames() {
  std::unique_lock lock(mutex_);
  const auto receivable = [&] {
    return ended_ || (unread_ < input_limit_ && outbox_.size() < kOutboxFloodLimit);
  };
  while (!ended_) {
    holding_wakes_ = tells_frames_;
    lock.unlock();
    const Status received = Receive(*carrier_);
    YieldOccasionally();
    lock.lock();
    holding_wakes_ = false;
    if (!received) {
      WakeHeldReaders();
      // The carrier's end is never the orderly end of a stream that is still open.
      Terminate(received.error().Is(kErrEof) ? kErrUnexpectedEof : received.error(), kBriefFlush);
      break;
    }
    last_heard_ = Now();
    answer_due_ = kNoDeadline;
    // Only this task reads the carrier.
    const size_t next = FrameSize(carrier_->PeekBuffered());
    tells_frames_ = tells_frames_ || next > 0;
    if (next == 0 || carrier_->Buffered() < next || !receivable()) WakeHeldReaders();
    receivable_.Wait(lock, receivable);
  }
  WakeHeldReaders();
  lock.unlock();
  // Closing a socket with input unread resets it, and the peer may then lose our last frames.
  while (carrier_->Peek(1)) carrier_->Discard(carrier_->Buffered());
  lock.lock();
  const bool last = --running_tasks_ == 0;
  lock.unlock();
  if (last) carrier_->Close();
}

void Session::WriteFrames() {
  std::unique_lock lock(mutex_);
  Status written;
  while (written) {
    sendable_.Wait(lock, [&] { return ended_ || !outbox_.empty(); });
    if (outbox_.empty()) break;
    Buffer frames = std::exchange(outbox_, {});
    const uint64_t batch = batch_++;
    writing_.swap(batched_);
    writable_.NotifyAll();
    receivable_.NotifyAll();
    lock.unlock();
    // Written whole: a carrier may take each write for whole frames.
    written = carrier_->Write(frames);
    if (written) {
      const TimePoint now = Now();
      for (const StreamStatePtr& stream : writing_) {
        stream->sent.store(now, std::memory_order_relaxed);
      }
      last_taken_ = now;
      taken_batch_.store(batch, std::memory_order_release);
    }
    writing_.clear();
    frames = {};
    lock.lock();
  }
  if (!written) Terminate(written.error(), 0s);
  outbox_ = {};
  batched_ = {};
  lock.unlock();
  const bool half_closed = written && carrier_->CloseWrite();
  lock.lock();
  const bool last = --running_tasks_ == 0;
  lock.unlock();
  if (last || !half_closed) carrier_->Close();
}

void Session::Terminate(Error reason, Duration flush_time) {
  if (ended_) return;
  SendFarewell();
  ended_ = reason;
  for (const auto& [id, stream] : streams_) {
    const Error told = ReasonFor(*stream, reason);
    EndInput(*stream, told);
    EndOutput(*stream, told);
  }
  carrier_->SetDeadline(After(flush_time));
  timer_->Stop();
  for (Condition* condition : {&acceptable_, &sendable_, &receivable_}) condition->NotifyAll();
}

void Session::Close() {
  const std::lock_guard lock(mutex_);
  Terminate(kErrClosed, kBriefFlush);
}

void Session::StopAccepting() {
  const std::lock_guard lock(mutex_);
  if (ended_ || draining_) return;
  SendFarewell();
  StopTakingStreams();
}

void Session::Drain() {
  const std::lock_guard lock(mutex_);
  StopTakingStreams();
}

void Session::StopTakingStreams() {
  draining_ = true;
  for (const StreamStatePtr& stream : std::exchange(backlog_, {})) CloseStream(*stream);
  if (streams_.empty()) Terminate(kErrClosed, kPatientFlush);
}

size_t Session::NumStreams() const {
  const std::lock_guard lock(mutex_);
  return open_streams_;
}

bool Session::CanTakeNewRequest() const {
  const std::lock_guard lock(mutex_);
  return !ended_ && HasRoomForStream();
}

bool Session::IsClosed() const {
  const std::lock_guard lock(mutex_);
  return ended_.has_value();
}

Result<StreamPtr> Session::AcceptStream() {
  std::unique_lock lock(mutex_);
  acceptable_.Wait(lock, [&] { return ended_ || !backlog_.empty(); });
  if (backlog_.empty()) return Fail(*ended_);
  StreamStatePtr state = std::move(backlog_.front());
  backlog_.pop_front();
  return Wrap(std::move(state));
}

StreamPtr Session::Wrap(StreamStatePtr state) {
  return std::make_shared<SessionStream>(shared_from_this(), std::move(state));
}

void Session::Send(std::initializer_list<ByteView> frame) {
  if (ended_) return;
  size_t size = 0;
  for (const ByteView part : frame) size += part.size();
  MutableBytes room = ExtendOutbox(size);
  for (const ByteView part : frame) room = room.subspan(CopyBytes(room, part));
}

MutableBytes Session::SendInPlace(size_t size) {
  assert(!ended_);
  return ExtendOutbox(size);
}

MutableBytes Session::ExtendOutbox(size_t size) {
  if (outbox_.empty()) {
    sendable_.NotifyAll();
    outbox_room_ = 0;
  }
  const size_t needed = outbox_.size() + size;
  if (size >= kBulkFrame && (!outbox_.empty() || unframed_ > size) && needed > outbox_room_) {
    // A second frame of bulk data before the writer took the first, or a first frame of a write
    // that leaves more: streams are likely to fill the outbox, so it gets room for all of that at
    // once. Grown by doubling, it copied nearly all of its data once more on the way, and grown at
    // the second frame, the first. A lone frame keeps a buffer of its own size.
    outbox_room_ = std::max(2 * outbox_.size(), kOutboxLimit) + size;
    Buffer roomy(outbox_room_);
    roomy.Truncate(0);
    roomy.Append(outbox_.view());
    outbox_ = std::move(roomy);
  }
  return outbox_.Extend(size);
}

StreamState* Session::Find(uint32_t id) const {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second.get();
}

Status Session::CheckOpenable() const {
  if (ended_) return Fail(*ended_);
  if (!HasRoomForStream()) return Fail(kErrNoNewStreams);
  return {};
}

StreamPtr Session::AddOpened(StreamStatePtr state) {
  streams_[state->id] = state;
  ++open_streams_;
  return Wrap(std::move(state));
}

bool Session::AddIncoming(StreamStatePtr state) {
  if (ended_ || draining_ || backlog_.size() >= kMaxBacklog) return false;
  streams_[state->id] = state;
  ++open_streams_;
  backlog_.push_back(std::move(state));
  acceptable_.NotifyAll();
  return true;
}

void Session::Forget(uint32_t id) {
  if (streams_.erase(id) == 0 || !streams_.empty()) return;
  lingering_.clear();
  idle_since_ = Now();
  if (liveness_.idle_timeout > 0s) WakeAt(idle_since_ + liveness_.idle_timeout);
  if (draining_) Terminate(kErrClosed, kPatientFlush);
}

void Session::Linger(uint32_t id) {
  lingering_.emplace_back(After(kLingerTime), id);
  WakeAt(lingering_.back().first);
}

void Session::CloseStream(StreamState& stream, bool aborted) {
  if (std::exchange(stream.closed, true)) return;
  --open_streams_;
  for (const Buffer& unread : std::exchange(stream.input, {})) Consume(unread.size());
  stream.readable.NotifyAll();
  writable_.NotifyAll();
  if (ended_ || Find(stream.id) != &stream) return;
  aborted ? OnAborted(stream) : OnClosed(stream);
}

bool Session::Deliver(StreamState& stream, ByteView data) {
  if (data.empty() || stream.closed || stream.input_end) return false;
  if (!stream.input.empty() && stream.input.back().size() + data.size() <= kSmallInput) {
    stream.input.back().Append(data);
  } else {
    stream.input.push_back(Buffer::CopyOf(data));
  }
  unread_ += data.size();
  WakeReader(stream);
  return true;
}

Result<Buffer> Session::ReadPayload(BufferedConn& carrier, size_t header_size, size_t length) {
  carrier.Discard(header_size);
  Buffer payload(length);
  TRY(carrier.ReadFull(payload));
  return payload;
}

void Session::Deliver(StreamState& stream, Buffer data) {
  if (data.size() <= kSmallInput) return (void)Deliver(stream, data.span());
  if (stream.closed || stream.input_end) return;
  unread_ += data.size();
  stream.input.push_back(std::move(data));
  WakeReader(stream);
}

void Session::WakeReader(StreamState& stream) {
  if (!holding_wakes_) return stream.readable.NotifyAll();
  if (stream.wake_held) return;
  const auto found = streams_.find(stream.id);
  if (found == streams_.end() || found->second.get() != &stream) return stream.readable.NotifyAll();
  stream.wake_held = true;
  held_wakes_.push_back(found->second);
}

void Session::WakeHeldReaders() {
  for (const StreamStatePtr& stream : held_wakes_) {
    stream->wake_held = false;
    stream->readable.NotifyAll();
  }
  held_wakes_.clear();
}

void Session::Consume(size_t count) {
  if (unread_ >= input_limit_) receivable_.NotifyAll();
  unread_ -= count;
  OnReleased(count);
}

void Session::EndInput(StreamState& stream, Error reason) {
  if (!stream.input_end) stream.input_end = std::move(reason);
  stream.readable.NotifyAll();
}

void Session::EndOutput(StreamState& stream, Error reason) {
  if (!stream.output_end) stream.output_end = std::move(reason);
  writable_.NotifyAll();
}

void Session::ExpectAnswer(Duration patience) {
  const TimePoint due = After(patience);
  if (due >= answer_due_) return;
  answer_due_ = due;
  answer_patience_ = patience;
  WakeAt(answer_due_);
}

void Session::NoteData(const StreamStatePtr& stream) {
  if (stream->batch.load(std::memory_order_relaxed) == batch_) return;
  stream->batch.store(batch_, std::memory_order_relaxed);
  batched_.push_back(stream);
}

TimePoint Session::LastTaken() const { return std::max(last_taken_.load(), carrier_->LastSent()); }

void Session::WakeAt(TimePoint time) {
  if (ended_ || time >= timer_due_) return;
  timer_due_ = time;
  timer_->Reset(time - Now());
}

void Session::OnTimer() {
  const std::lock_guard lock(mutex_);
  if (ended_) return;
  timer_due_ = kNoDeadline;
  const TimePoint now = Now();
  if (IsReadingPaused()) {
    last_heard_ = now;
    answer_due_ = kNoDeadline;
  }
  if (answer_due_ <= now) {
    // The answer comes after what the peer still has to hear from us, which a slow path may be
    // taking yet.
    if (liveness_.carrier_holds_back) {
      answer_due_ = std::max(answer_due_, LastTaken() + answer_patience_);
    }
    if (answer_due_ <= now) {
      return Terminate(Error(kErrConnectionTimedOut, "the peer has stopped answering"), 0s);
    }
  }
  WakeAt(answer_due_);

  while (!lingering_.empty() && lingering_.front().first <= now) {
    const uint32_t id = lingering_.front().second;
    lingering_.pop_front();
    if (StreamState* stream = Find(id)) OnAbandoned(*stream);
    Forget(id);
  }
  if (!lingering_.empty()) WakeAt(lingering_.front().first);

  if (liveness_.idle_timeout > 0s && streams_.empty()) {
    if (idle_since_ + liveness_.idle_timeout <= now) return Terminate(kErrTimeout, kBriefFlush);
    WakeAt(idle_since_ + liveness_.idle_timeout);
  }
  if (liveness_.ping_after > 0s) {
    const bool silent = last_heard_ + liveness_.ping_after <= now;
    if (silent && answer_due_ == kNoDeadline && SendPing()) ExpectAnswer(liveness_.ping_patience);
    WakeAt((silent ? now : last_heard_) + liveness_.ping_after);
  }
}

Status SessionStream::WaitForInput(std::unique_lock<std::mutex>& lock) {
  StreamState& state = *state_;
  const Status waited = state.read_deadline.Wait(lock, state.readable, [&] {
    return state.closed || state.input_end || !state.input.empty();
  });
  return state.closed ? Fail(kErrClosed) : waited;
}

Status SessionStream::WaitReadable() {
  std::unique_lock lock(session_->mutex_);
  return WaitForInput(lock);
}

Result<size_t> SessionStream::Read(MutableBytes buffer) {
  YieldOccasionally();
  std::unique_lock lock(session_->mutex_);
  TRY(WaitForInput(lock));
  std::deque<Buffer>& input = state_->input;
  if (input.empty()) return Fail(*state_->input_end);
  size_t count = 0;
  while (!input.empty() && count < buffer.size()) {
    count += input.front().MoveTo(buffer.subspan(count));
    if (input.front().empty()) input.pop_front();
  }
  session_->Consume(count);
  if (!state_->input_end) session_->OnConsumed(*state_, count);
  return count;
}

Status SessionStream::Write(ByteView bytes) {
  std::unique_lock lock(session_->mutex_);
  StreamState& state = *state_;
  const auto unusable = [&] { return state.closed || state.output_end; };
  const Status waited = state.write_deadline.Wait(lock, session_->writable_, [&] {
    while (!bytes.empty() && !unusable() && session_->outbox_.size() < kOutboxLimit) {
      session_->unframed_ = bytes.size();
      const size_t sent = session_->SendData(state, bytes);
      session_->unframed_ = 0;
      if (sent == 0) break;
      session_->NoteData(state_);
      bytes = bytes.subspan(sent);
    }
    return bytes.empty() || unusable();
  });
  if (state.closed) return Fail(kErrClosed);
  if (waited && !bytes.empty()) return Fail(*state.output_end);
  return waited;
}

TimePoint SessionStream::LastSent() {
  const uint64_t taken = session_->taken_batch_.load(std::memory_order_acquire);
  if (state_->batch.load(std::memory_order_relaxed) > taken) return session_->LastTaken();
  return state_->sent.load(std::memory_order_relaxed);
}

Status SessionStream::WaitOutputEnd(const Context& ctx) {
  std::unique_lock lock(session_->mutex_);
  return session_->writable_.Wait(lock, ctx,
                                  [&] { return state_->closed || state_->output_end.has_value(); });
}

Status SessionStream::CloseWrite() {
  const std::lock_guard lock(session_->mutex_);
  if (state_->closed) return Fail(kErrClosed);
  if (state_->output_end) return {};
  if (!session_->SendEnd(*state_)) return Fail(kErrUnsupported);
  session_->EndOutput(*state_, kErrBrokenPipe);
  return {};
}

void SessionStream::Close() {
  const std::lock_guard lock(session_->mutex_);
  session_->CloseStream(*state_);
}

void SessionStream::Abort() {
  const std::lock_guard lock(session_->mutex_);
  session_->CloseStream(*state_, /*aborted=*/true);
}

void SessionStream::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(session_->mutex_);
  state_->read_deadline.Set(deadline, state_->readable);
}

void SessionStream::SetWriteDeadline(TimePoint deadline) {
  const std::lock_guard lock(session_->mutex_);
  state_->write_deadline.Set(deadline, session_->writable_);
}

}  // namespace kestrune::mux
