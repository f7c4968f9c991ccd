#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"

#include <cstring>
#include <optional>
#include <vector>

#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"

namespace kestrune::sudoku {
namespace {

// One direction: the pieces a writer offers, and how far readers have taken them.
struct Direction {
  std::span<const ByteView> offer;
  size_t part = 0, offset = 0;  // in `offer`
  bool offering = false;
  bool taken = false;
  bool write_closed = false;  // by the writing end
  bool read_closed = false;   // by the reading end
  // The stream broke off rather than ended, by an abort of either end.
  bool broken = false;
  Mutex turn;  // held by a writer for all of its write
  TimePoint write_deadline = kNoDeadline;
  // While a reader lends its sink: the sink that a writer is in, when one last left it, and the
  // error of the write that it failed. A writer stays in a sink after its lend has ended, until
  // its write does.
  const PipeSink* sink = nullptr;
  const PipeSink* sinking = nullptr;
  TimePoint sunk = {};
  // Whether a lend waits to hear that the write in the sink has left it. Writes that follow one
  // another into a sink wake nobody else.
  bool sink_watched = false;
  std::optional<Error> sink_failure;
  uint64_t lends = 0;  // so far, the last of them the one that lends now or waits to

  bool closed() const { return write_closed || read_closed; }
  bool lent() const { return sink != nullptr || sinking != nullptr; }
  // A write under way in the sink fails at once once the pipe has closed, and by the deadline.
  void WakeSink() {
    if (sinking != nullptr) sinking->conn.SetWriteDeadline(closed() ? Now() : write_deadline);
  }
};

Error Broken() { return Error(kErrConnectionReset, "sudoku: the tunnel session broke"); }

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && deadline <= Now(); }

struct Shared {
  std::mutex mutex;
  Condition changed;
  Direction ways[2];  // ways[i] is written by end i
};

class End final : public HalfPipeConn {
 public:
  End(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~End() override { Close(); }

  Result<size_t> Read(MutableBytes buffer) override {
    std::unique_lock lock(shared_->mutex);
    Direction& in = Incoming();
    TRY(WaitIncoming(lock));
    // A read takes from as many of the pieces as fit, and never leaves only empty ones behind.
    size_t count = 0;
    for (; in.part < in.offer.size(); ++in.part, in.offset = 0) {
      const ByteView rest = in.offer[in.part].subspan(in.offset);
      const size_t taken = std::min(rest.size(), buffer.size() - count);
      if (taken > 0) std::memcpy(buffer.data() + count, rest.data(), taken);
      count += taken;
      if (taken < rest.size()) {
        in.offset += taken;
        break;
      }
    }
    in.offering = false;
    in.taken = true;
    shared_->changed.NotifyAll();
    return count;
  }

  Status WaitReadable() override {
    std::unique_lock lock(shared_->mutex);
    const Status ready = WaitIncoming(lock);
    // The end of the stream or a closed side is for Read to report.
    if (!ready && !ready.error().IsTimeout()) return {};
    return ready;
  }

  Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }

  Status WriteParts(std::span<const ByteView> parts) override {
    Direction& out = Outgoing();
    {
      const std::lock_guard lock(shared_->mutex);
      TRY(CheckWritable(out));
    }
    const std::lock_guard turn(out.turn);
    std::unique_lock lock(shared_->mutex);
    out.offer = parts;
    out.part = 0;
    out.offset = 0;
    do {
      // A reader that lends its sink, now or while this write waited for it, takes the rest here.
      if (out.sink != nullptr) return WriteToSink(out, lock);
      out.offering = true;
      out.taken = false;
      shared_->changed.NotifyAll();
      while (!out.taken) {
        if (Status writable = CheckWritable(out); !writable) {
          out.offering = false;
          return writable;
        }
        shared_->changed.WaitOnce(lock, out.write_deadline);
      }
    } while (out.part < out.offer.size());
    return {};
  }

  // The peer's reads fail with a reset rather than end, and so do its writes.
  void Abort() override {
    const std::lock_guard lock(shared_->mutex);
    for (Direction* way : {&Outgoing(), &Incoming()}) way->broken = true;
    Incoming().read_closed = true;
    Outgoing().write_closed = true;
    for (Direction* way : {&Outgoing(), &Incoming()}) way->WakeSink();
    shared_->changed.NotifyAll();
  }

  Status Lend(const PipeSink& sink, Duration idle) override {
    std::unique_lock lock(shared_->mutex);
    Direction& in = Incoming();
    // The latest reader to lend takes over from one that lends still.
    const uint64_t mine = ++in.lends;
    shared_->changed.NotifyAll();
    shared_->changed.Wait(lock, [&] {
      in.sink_watched = true;
      return in.lends != mine || !in.lent();
    });
    if (in.lends != mine) return Fail(kErrLentElsewhere);
    in.sink = &sink;
    in.sink_failure.reset();
    // A writer that waits for a reader goes on into the sink.
    if (in.offering) {
      in.offering = false;
      in.taken = true;
      shared_->changed.NotifyAll();
    }
    TimePoint until = Now() + idle;
    Status ended;
    while (true) {
      if (in.sink_failure) {
        ended = Fail(*in.sink_failure);
        break;
      }
      if (in.lends != mine) {
        ended = Fail(kErrLentElsewhere);
        break;
      }
      if (in.read_closed) {
        ended = Fail(kErrClosedPipe);
        break;
      }
      if (in.broken) {
        ended = Fail(Broken());
        break;
      }
      if (in.sinking == nullptr) {
        if (in.write_closed) {
          ended = Fail(kErrEof);
          break;
        }
        until = std::max(until, in.sunk + idle);
        if (Passed(until)) {
          ended = Fail(kErrTimeout);
          break;
        }
      }
      // The idle time is looked at again when it would be up. A write in the sink then is waited
      // for, however long it takes.
      const bool hear_sinking = in.sinking != nullptr && Passed(until);
      if (hear_sinking) in.sink_watched = true;
      shared_->changed.WaitOnce(lock, hear_sinking ? kNoDeadline : until);
    }
    in.sink = nullptr;
    shared_->changed.Wait(lock, [&] {
      in.sink_watched = true;
      return in.sinking == nullptr;
    });
    shared_->changed.NotifyAll();
    return ended;
  }

  void CloseRead() override {
    const std::lock_guard lock(shared_->mutex);
    Incoming().read_closed = true;
    Incoming().WakeSink();
    shared_->changed.NotifyAll();
  }
  Status CloseWrite() override {
    const std::lock_guard lock(shared_->mutex);
    Outgoing().write_closed = true;
    Outgoing().WakeSink();
    shared_->changed.NotifyAll();
    return {};
  }
  void Close() override {
    CloseRead();
    (void)CloseWrite();
  }

  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(shared_->mutex);
    read_deadline_ = deadline;
    shared_->changed.NotifyAll();
  }
  void SetWriteDeadline(TimePoint deadline) override {
    const std::lock_guard lock(shared_->mutex);
    Outgoing().write_deadline = deadline;
    Outgoing().WakeSink();
    shared_->changed.NotifyAll();
  }
  NetAddr LocalAddr() const override { return NetAddr::Opaque("pipe"); }
  NetAddr RemoteAddr() const override { return NetAddr::Opaque("pipe"); }

 private:
  Direction& Outgoing() { return shared_->ways[side_]; }
  Direction& Incoming() { return shared_->ways[1 - side_]; }

  // This end's own close first, then the peer's abort.
  Status CheckWritable(const Direction& out) const {
    if (out.write_closed) return Fail(kErrClosedPipe);
    if (out.broken) return Fail(Broken());
    if (out.read_closed) return Fail(kErrClosedPipe);
    if (Passed(out.write_deadline)) return Fail(kErrTimeout);
    return {};
  }

  // Writes what is left of the offer to the lent sink, outside the lock, on the sink's stream with
  // this writer's deadline.
  Status WriteToSink(Direction& out, std::unique_lock<std::mutex>& lock) {
    std::vector<ByteView> rest;
    size_t size = 0;
    for (size_t part = out.part; part < out.offer.size(); ++part) {
      rest.push_back(out.offer[part].subspan(part == out.part ? out.offset : 0));
      size += rest.back().size();
    }
    out.part = out.offer.size();
    if (size == 0) return {};
    TRY(CheckWritable(out));
    const PipeSink& sink = *out.sink;
    out.sinking = &sink;
    sink.conn.SetWriteDeadline(out.write_deadline);
    lock.unlock();
    const Status written = sink.write(rest);
    lock.lock();
    out.sinking = nullptr;
    out.sunk = Now();
    sink.conn.SetWriteDeadline(kNoDeadline);
    if (!written && !out.sink_failure) out.sink_failure = written.error();
    if (!written || std::exchange(out.sink_watched, false)) shared_->changed.NotifyAll();
    if (!written && out.closed()) TRY(CheckWritable(out));
    return written;
  }

  // Until the peer offers a piece; fails as Read does.
  Status WaitIncoming(std::unique_lock<std::mutex>& lock) {
    const Direction& in = Incoming();
    while (true) {
      if (in.read_closed) return Fail(kErrClosedPipe);
      if (in.broken) return Fail(Broken());
      if (in.write_closed) return Fail(kErrEof);
      if (Passed(read_deadline_)) return Fail(kErrTimeout);
      if (in.offering) return {};
      shared_->changed.WaitOnce(lock, read_deadline_);
    }
  }

  const std::shared_ptr<Shared> shared_;
  const int side_;
  TimePoint read_deadline_ = kNoDeadline;
};

}  // namespace

std::pair<HalfPipePtr, HalfPipePtr> NewHalfPipe() {
  const auto shared = std::make_shared<Shared>();
  return {std::make_shared<End>(shared, 0), std::make_shared<End>(shared, 1)};
}

}  // namespace kestrune::sudoku
