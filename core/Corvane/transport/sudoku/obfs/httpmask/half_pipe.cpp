#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"

#include <cstring>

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
  Mutex turn;                 // held by a writer for all of its write
};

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
      out.offering = true;
      out.taken = false;
      shared_->changed.NotifyAll();
      while (!out.taken) {
        if (Status writable = CheckWritable(out); !writable) {
          out.offering = false;
          return writable;
        }
        shared_->changed.WaitOnce(lock, write_deadline_);
      }
    } while (out.part < out.offer.size());
    return {};
  }

  void CloseRead() override {
    const std::lock_guard lock(shared_->mutex);
    Incoming().read_closed = true;
    shared_->changed.NotifyAll();
  }
  Status CloseWrite() override {
    const std::lock_guard lock(shared_->mutex);
    Outgoing().write_closed = true;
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
    write_deadline_ = deadline;
    shared_->changed.NotifyAll();
  }
  NetAddr LocalAddr() const override { return NetAddr::Opaque("pipe"); }
  NetAddr RemoteAddr() const override { return NetAddr::Opaque("pipe"); }

 private:
  Direction& Outgoing() { return shared_->ways[side_]; }
  Direction& Incoming() { return shared_->ways[1 - side_]; }

  Status CheckWritable(const Direction& out) const {
    if (out.write_closed || out.read_closed) return Fail(kErrClosedPipe);
    if (Passed(write_deadline_)) return Fail(kErrTimeout);
    return {};
  }

  // Until the peer offers a piece; fails as Read does.
  Status WaitIncoming(std::unique_lock<std::mutex>& lock) {
    const Direction& in = Incoming();
    while (true) {
      if (in.read_closed) return Fail(kErrClosedPipe);
      if (in.write_closed) return Fail(kErrEof);
      if (Passed(read_deadline_)) return Fail(kErrTimeout);
      if (in.offering) return {};
      shared_->changed.WaitOnce(lock, read_deadline_);
    }
  }

  const std::shared_ptr<Shared> shared_;
  const int side_;
  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
};

}  // namespace

std::pair<HalfPipePtr, HalfPipePtr> NewHalfPipe() {
  const auto shared = std::make_shared<Shared>();
  return {std::make_shared<End>(shared, 0), std::make_shared<End>(shared, 1)};
}

}  // namespace kestrune::sudoku
