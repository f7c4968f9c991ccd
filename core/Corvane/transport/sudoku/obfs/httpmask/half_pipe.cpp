#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"

#include <cstring>

#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"

namespace kestrune::sudoku {
namespace {

// One direction: the piece a writer offers and what a reader took of it.
struct Direction {
  ByteView offer;
  bool offering = false;
  bool taken = false;
  size_t taken_count = 0;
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
    const size_t count = std::min(buffer.size(), in.offer.size());
    if (count > 0) std::memcpy(buffer.data(), in.offer.data(), count);
    in.offering = false;
    in.taken = true;
    in.taken_count = count;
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

  Status Write(ByteView bytes) override {
    Direction& out = Outgoing();
    {
      const std::lock_guard lock(shared_->mutex);
      TRY(CheckWritable(out));
    }
    const std::lock_guard turn(out.turn);
    std::unique_lock lock(shared_->mutex);
    do {
      out.offer = bytes;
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
      bytes = bytes.subspan(out.taken_count);
    } while (!bytes.empty());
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
