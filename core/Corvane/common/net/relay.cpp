#include "core/Corvane/common/net/relay.h"

#include <algorithm>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <optional>

#include "base/scope_exit.h"
#include "core/runtime/pass_through.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "platform/splice_pipe.h"

namespace kestrune {
namespace {

constexpr size_t kReadSize = 256 * 1024;
// A splice costs the system much the same whatever it moves, and each read from a socket has it
// acknowledge what came. A pipe as large as a user may have, filled in one call, moves bulk for
// about two thirds of the time per byte that reads of a quarter of it take.
constexpr size_t kPipeRoom = 1024 * 1024;
// A pipe costs more than a copy or two: it is only worth it once a connection carries bulk, which
// one that asks and answers rarely does.
constexpr uint64_t kSpliceAfter = 64 * 1024;
// A user past its share of pipe memory gets pipes of a few pages, through which a splice costs more
// than a copy. Bytes are then copied, and a pipe is asked for again once this many more have
// passed: others may have given theirs back by then.
constexpr size_t kLeastPipeRoom = 64 * 1024;
constexpr uint64_t kPipeAgainAfter = 1024 * 1024;
// A read into a pipe costs the system as much as one that copies, or more, and each is a call of
// its own: reads smaller than this are copied instead, as many as come at once taken in one call
// and written in one.
constexpr size_t kSplicedReadsFrom = 16 * 1024;

constinit std::atomic<int> max_read_length = 0;

size_t ReadSize() {
  const size_t limit = TCPMaxReadLength();
  return limit > 0 ? std::min(limit, kReadSize) : kReadSize;
}

// The most that one read into a pipe with `room` takes: the setting's, or all it has room for.
size_t SplicedReadSize(size_t room) { return TCPMaxReadLength() > 0 ? ReadSize() : room; }

// One side of a relay down to its socket, where every layer above it lets bytes pass.
struct Beneath {
  static std::optional<Beneath> Find(Stream& stream) {
    Beneath found;
    for (StreamBase* layer = &stream; layer != nullptr; layer = layer->Upstream()) {
      if (SocketStream* socket = layer->AsSocket()) {
        found.socket = socket;
        return found;
      }
      PassThrough* passing = layer->AsPassThrough();
      if (passing == nullptr) return std::nullopt;
      found.layers.push_back(passing);
    }
    return std::nullopt;
  }

  bool HoldsInput() const {
    return std::ranges::any_of(layers,
                               [](const PassThrough* layer) { return layer->HoldsInput(); });
  }

  SocketStream* socket = nullptr;
  // Outermost first. A connection has few, kept without an allocation of their own.
  boost::container::small_vector<PassThrough*, 4> layers;
};

// Where the layers above a connection that let every byte pass end: its socket, or the first layer
// that works on the bytes, such as a stream of a session.
StreamBase& BeneathPassing(StreamBase& stream) {
  StreamBase* layer = &stream;
  while (layer->AsPassThrough() != nullptr && layer->Upstream() != nullptr) {
    layer = layer->Upstream();
  }
  return *layer;
}

// Gives false at the source's end.
Result<bool> CopyOnce(Stream& to, Stream& from, uint64_t& copied) {
  const Status readable = from.WaitReadable();
  Buffer buffer(readable ? ReadSize() : 0);
  const Result<size_t> count = readable ? from.Read(buffer) : Fail(readable.error());
  if (!count) return count.error().Is(kErrEof) ? Result<bool>(false) : Fail(count.error());
  if (*count > 0) TRY(to.Write(buffer.view().first(*count)));
  copied += *count;
  return true;
}

// One way of a relay, a step at a time. Bytes that a layer read ahead go first, the usual way.
// Once the connection carries bulk between TCP sockets, they move socket to socket inside the
// system, and the layers above are told of each run; where the system turns the sockets down, the
// bytes are copied. The system counts a pipe against the user's share of pipe memory for as long as
// it is open, full or empty, and once a user is past that share, every program of the user's gets
// small pipes: a pipe is held only while the source has more, and goes back once a read has taken
// all that the source held, so that a connection that sits idle holds none.
class Direction {
 public:
  Direction(Stream& to, Stream& from)
      : to_(to), from_(from), source_(Beneath::Find(from)), sink_(Beneath::Find(to)) {}

  // Moves what has come, waiting for it if need be. False at the source's end.
  Result<bool> Step() {
    if (!pipe_ && !MaySplice()) return CopyOnce(to_, from_, copied_);
    if (ReadSize() < kSplicedReadsFrom) return CopyRuns();
    if (!pipe_) {
      TRY(from_.WaitReadable());
      Result<platform::SplicePipe> opened = platform::SplicePipe::Open(kPipeRoom);
      if (!opened) {
        copy_only_ = true;
        return true;
      }
      if (opened->room() < kLeastPipeRoom) {
        splice_from_ = copied_ + kPipeAgainAfter;
        return true;
      }
      pipe_.emplace(std::move(*opened));
    }
    // Reads no larger than the setting go out together, as many as come at once.
    const size_t room = std::min(pipe_->room(), kPipeRoom);
    const Result<size_t> count = source_->socket->ReadInto(*pipe_, room, SplicedReadSize(room));
    if (!count) {
      if (count.error().Is(kErrEof)) return false;
      if (spliced_ || !count.error().Is(kErrUnsupported)) return Fail(count.error());
      copy_only_ = true;
      pipe_.reset();
      return true;
    }
    spliced_ = true;
    for (PassThrough* layer : source_->layers) layer->PassedIn(*count);
    TRY(sink_->socket->WriteFrom(*pipe_));
    for (PassThrough* layer : sink_->layers) layer->PassedOut(*count);
    copied_ += *count;
    if (source_->socket->Drained()) pipe_.reset();
    return true;
  }

  // Whether the source is a socket that could wait for its bytes without a task.
  bool MayPark() const { return source_.has_value(); }
  // Leaves the wait for the next bytes to the source's socket, where it is idle and no layer above
  // holds any (see SocketStream::ResumeWhenReadable).
  bool Park(Resumable& reader) {
    return source_ && !source_->HoldsInput() && source_->socket->ResumeWhenReadable(reader);
  }

  // The way back, whose source is this one's destination.
  void Face(const Direction& opposite) { opposite_ = &opposite; }

  // After the last step, which gave `last`. A direction that ended cleanly half-closes its
  // destination, or closes one that has no half-close; one that we ended closes it (see
  // EndedByUs), and one that broke in any other way, as a side that was reset, went silent until
  // the system gave up on its peer, was cut mid-frame or failed a check, aborts what lies beneath
  // the layers that let every byte pass on both sides, a socket or a stream of a session, so that
  // the peer of each takes what came before for no whole either. A broken side tells of its
  // failure only once, and the way back, which reads it, would then find an orderly end. Where the
  // way back has already come to its end, the relay closes both streams next: a socket beneath
  // layers that let every byte pass then tells its peer the same by that close, since nothing is
  // left for it to read.
  void Finish(const Result<bool>& last) {
    const bool clean = last.has_value();
    if (!clean && !EndedByUs(last.error())) {
      BeneathPassing(to_).Abort();
      BeneathPassing(from_).Abort();
    }
    if (clean) source_ended_.store(true);
    const bool closing = clean && sink_ && opposite_ != nullptr && opposite_->source_ended_.load();
    if (!clean || (!closing && !to_.CloseWrite())) to_.Close();
  }
  // Ends the calls under way on both streams, and those to come, from outside any task.
  void BreakOff() {
    to_.SetDeadline(kExpired);
    from_.SetDeadline(kExpired);
  }

  // Every step in this task.
  void Run() {
    Result<bool> more = true;
    while (more && *more) more = Step();
    Finish(more);
  }

  uint64_t copied() const { return copied_; }

 private:
  // Whether a step failed because this side ended the stream, and not because it broke: a stream
  // closed here, as the way that failed first closes the source of the way back and the page of
  // connections closes one, also a pipe or a session's stream; and a deadline or a cancellation,
  // by which the relay's owner ends it at its time-out, a reload or a shutdown, as BreakOff does.
  static bool EndedByUs(const Error& error) {
    return error.Is(kErrClosed) || error.Is(kErrClosedPipe) || error.Is(kErrTimeout) ||
           error.Is(kErrDeadlineExceeded) || error.Is(kErrCanceled);
  }

  // Between the same sockets as a splice, where reads are small.
  Result<bool> CopyRuns() {
    Buffer buffer(kReadSize);
    const Result<size_t> count = source_->socket->ReadRuns(buffer, ReadSize());
    if (!count) return count.error().Is(kErrEof) ? Result<bool>(false) : Fail(count.error());
    for (PassThrough* layer : source_->layers) layer->PassedIn(*count);
    TRY(to_.Write(buffer.view().first(*count)));
    copied_ += *count;
    return true;
  }

  bool MaySplice() const {
    return !copy_only_ && copied_ >= splice_from_ && source_ && sink_ &&
           source_->socket->CanSplice() && sink_->socket->CanSplice() && !source_->HoldsInput();
  }

  Stream& to_;
  Stream& from_;
  const std::optional<Beneath> source_;
  const std::optional<Beneath> sink_;
  uint64_t copied_ = 0;
  uint64_t splice_from_ = kSpliceAfter;
  std::optional<platform::SplicePipe> pipe_;
  bool spliced_ = false;
  bool copy_only_ = false;
  const Direction* opposite_ = nullptr;
  // Set by the task that ran the last step, and read by the other way's.
  std::atomic<bool> source_ended_ = false;
};

// The way that runs beside the caller's, in tasks of its own, one at a time. While its source is a
// socket that sits idle, no task waits for it, and so no stack is held: the socket starts one when
// something comes. A task touches nothing of it once it has parked it or set `ended_`, so that the
// caller, which waits for that, owns it.
class Beside final : public Resumable {
 public:
  explicit Beside(Direction& direction) : direction_(direction) {}

  // False, with the direction ended, where no task can be had.
  bool Start() {
    if (direction_.Park(*this) || Spawn([this] { Resume(); })) return true;
    ended_.Set();
    return false;
  }

  // Until the direction has ended.
  void Wait() { ended_.Wait(); }

  void Resume() override {
    // Also should a fault end the task, as it would end one that the caller waited for.
    ScopeExit end([this] { ended_.Set(); });
    Result<bool> more = true;
    while (more && *more) {
      if (direction_.Park(*this)) {
        end.Dismiss();
        return;
      }
      more = direction_.Step();
    }
    direction_.Finish(more);
  }

  // The bytes that came can't be moved, and the connection can't go on without them.
  void Refused() override {
    direction_.BreakOff();
    ended_.Set();
  }

 private:
  Direction& direction_;
  Event ended_;
};

}  // namespace

Result<uint64_t> Copy(Stream& to, Stream& from) {
  Direction direction(to, from);
  while (TRY(direction.Step())) {
  }
  return direction.copied();
}

void Relay(Stream& left, Stream& right) {
  // A connection may now wait for hours, and needs none of what its handshake went through.
  ReleaseUnusedStackWhenIdle();
  Direction to_left(left, right);
  Direction to_right(right, left);
  to_left.Face(to_right);
  to_right.Face(to_left);
  // The way beside is one that can wait without a task, should there be one.
  const bool swapped = !to_left.MayPark() && to_right.MayPark();
  Beside beside(swapped ? to_right : to_left);
  const ScopeExit finish([&] {
    left.Close();
    right.Close();
    beside.Wait();
  });
  if (!beside.Start()) return;
  (swapped ? to_left : to_right).Run();
  beside.Wait();
}

Status RelayContext(const Context& ctx, Stream& left, Stream& right) {
  const auto set_deadline = [&](TimePoint deadline) {
    left.SetDeadline(deadline);
    right.SetDeadline(deadline);
  };
  set_deadline(ctx.deadline());
  const CancelHook hook(ctx, [&] { set_deadline(kExpired); });
  Relay(left, right);
  return ctx.Check();
}

void SetTCPMaxReadLength(int length) { max_read_length = std::max(length, 0); }

int TCPMaxReadLength() { return max_read_length.load(std::memory_order_relaxed); }

}  // namespace kestrune
