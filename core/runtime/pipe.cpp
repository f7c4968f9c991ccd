#include "core/runtime/pipe.h"

#include "core/runtime/pipe_deadline.h"
#include "core/runtime/task.h"

namespace kestrune {
namespace {

// The parts of a write that the reader has not taken yet, where the waiting writer holds them.
class Offer {
 public:
  Offer() = default;
  explicit Offer(std::span<const ByteView> parts) : parts_(parts) {
    for (const ByteView part : parts) size_ += part.size();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  size_t MoveTo(MutableBytes to) {
    size_t moved = 0;
    while (moved < to.size() && size_ > 0) {
      const ByteView part = parts_.front().subspan(taken_);
      const size_t count = CopyBytes(to.subspan(moved), part);
      moved += count;
      size_ -= count;
      taken_ += count;
      if (taken_ == parts_.front().size()) {
        parts_ = parts_.subspan(1);
        taken_ = 0;
      }
    }
    return moved;
  }

 private:
  std::span<const ByteView> parts_;
  size_t taken_ = 0;  // of the first part
  size_t size_ = 0;
};

// One direction. What the reader has not taken is `buffered` and then `offered`, which still lies
// in the memory of the waiting writer.
class Duct {
 public:
  explicit Duct(size_t capacity) : capacity_(capacity) {}

  Status WaitReadable() {
    std::unique_lock lock(mutex_);
    return WaitReadable(lock);
  }

  Result<size_t> Read(MutableBytes buffer) {
    YieldOccasionally();
    std::unique_lock lock(mutex_);
    TRY(WaitReadable(lock));
    if (buffered_.empty() && offered_.empty()) return Fail(kErrEof);
    const size_t from_buffer = buffered_.MoveTo(buffer);
    const size_t from_writer = offered_.MoveTo(buffer.subspan(from_buffer));
    changed_.NotifyAll();
    return from_buffer + from_writer;
  }

  Status Write(std::span<const ByteView> parts) {
    std::lock_guard turn(write_turn_);
    std::unique_lock lock(mutex_);
    if (writer_closed_) return Fail(kErrClosed);
    if (reader_closed_) return Fail(kErrClosedPipe);
    offered_ = Offer(parts);
    changed_.NotifyAll();
    const auto fits = [&] { return buffered_.size() + offered_.size() <= capacity_; };
    const Status waited = write_deadline_.Wait(
        lock, changed_, [&] { return fits() || reader_closed_ || writer_closed_; });
    const bool taken = fits();
    Offer rest = std::exchange(offered_, {});
    TRY(waited);
    if (!taken) return Fail(writer_closed_ ? kErrClosed : kErrClosedPipe);
    rest.MoveTo(buffered_.Extend(rest.size()));
    return {};
  }

  void CloseReader() {
    Change([&] { reader_closed_ = true; });
  }
  void CloseWriter() {
    Change([&] { writer_closed_ = true; });
  }
  void SetReadDeadline(TimePoint when) {
    Change([&] { read_deadline_.Set(when, changed_); });
  }
  void SetWriteDeadline(TimePoint when) {
    Change([&] { write_deadline_.Set(when, changed_); });
  }

 private:
  Status WaitReadable(std::unique_lock<std::mutex>& lock) {
    TRY(read_deadline_.Wait(lock, changed_, [&] {
      return !buffered_.empty() || !offered_.empty() || reader_closed_ || writer_closed_;
    }));
    if (reader_closed_) return Fail(kErrClosed);
    return {};
  }

  void Change(const auto& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.NotifyAll();
  }

  const size_t capacity_;
  Mutex write_turn_;
  std::mutex mutex_;
  Condition changed_;
  Buffer buffered_;
  Offer offered_;
  bool reader_closed_ = false;
  bool writer_closed_ = false;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Duct> in, std::shared_ptr<Duct> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { Close(); }

  Result<size_t> Read(MutableBytes buffer) override { return in_->Read(buffer); }
  Status WaitReadable() override { return in_->WaitReadable(); }
  Status Write(ByteView bytes) override { return out_->Write({&bytes, 1}); }
  Status WriteParts(std::span<const ByteView> parts) override { return out_->Write(parts); }
  Status CloseWrite() override {
    out_->CloseWriter();
    return {};
  }
  void Close() override {
    in_->CloseReader();
    out_->CloseWriter();
  }
  void SetReadDeadline(TimePoint deadline) override { in_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { out_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return NetAddr::Opaque("pipe"); }
  NetAddr RemoteAddr() const override { return LocalAddr(); }

 private:
  const std::shared_ptr<Duct> in_;
  const std::shared_ptr<Duct> out_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> Pipe(size_t buffer_size) {
  const auto forth = std::make_shared<Duct>(buffer_size);
  const auto back = std::make_shared<Duct>(buffer_size);
  return {std::make_shared<PipeEnd>(back, forth), std::make_shared<PipeEnd>(forth, back)};
}

}  // namespace kestrune
