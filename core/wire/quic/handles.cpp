#include "core/wire/quic/handles.h"

#include <atomic>

namespace kestrune::quic {
namespace {

class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<ConnectionHandle> connection, StreamId id)
      : connection_(std::move(connection)), core_(connection_->core()), id_(id) {}
  ~StreamHandle() override { core_.CloseStream(id_); }

  StreamId id() const override { return id_; }
  Result<size_t> Read(MutableBytes buffer) override {
    if (closed_) return Fail(kErrClosed);
    auto read = core_.Read(id_, buffer);
    if (!read && closed_) return Fail(kErrClosed);
    return read;
  }
  Status Write(ByteView bytes) override {
    if (closed_) return Fail(kErrClosed);
    Status written = core_.Write(id_, bytes);
    if (!written && closed_) return Fail(kErrClosed);
    return written;
  }
  Status WaitReadable() override { return core_.WaitReadable(id_); }
  Status CloseWrite() override { return core_.CloseWrite(id_); }
  // Ends the writing side with FIN and stops the reading one; pending and later calls fail with
  // kErrClosed.
  void Close() override {
    closed_ = true;
    core_.CloseStream(id_);
  }
  // Resets the writing side with code 0, and stops the reading one, as Close does.
  void Abort() override {
    closed_ = true;
    core_.CancelWrite(id_, 0);
    core_.CloseStream(id_);
  }
  void SetReadDeadline(TimePoint deadline) override {
    core_.SetStreamDeadline(id_, true, deadline);
  }
  void SetWriteDeadline(TimePoint deadline) override {
    core_.SetStreamDeadline(id_, false, deadline);
  }
  NetAddr LocalAddr() const override { return core_.LocalAddr(); }
  NetAddr RemoteAddr() const override { return core_.RemoteAddr(); }
  void CancelRead(uint64_t code) override { core_.CancelRead(id_, code); }
  void CancelWrite(uint64_t code) override { core_.CancelWrite(id_, code); }
  std::optional<uint64_t> ResetCode() const override { return core_.ResetCode(id_); }
  std::optional<uint64_t> StopCode() const override { return core_.StopCode(id_); }
  TimePoint LastSent() override { return core_.LastSent(id_); }

 private:
  std::shared_ptr<ConnectionHandle> connection_;
  Core& core_;
  StreamId id_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

Result<StreamPtr> ConnectionHandle::Wrap(Result<StreamId> id) {
  TRY(id);
  return std::make_shared<StreamHandle>(shared_from_this(), *id);
}

}  // namespace kestrune::quic
