// The stream of hidden records that one end of a mirror writes into its relay and takes out of it.
#pragma once

#include <mutex>

#include "core/Corvane/transport/tlsmirror/config.h"
#include "core/Corvane/transport/tlsmirror/mirror.h"

namespace kestrune::tlsmirror {

class HiddenConn final : public Stream {
 public:
  HiddenConn(std::shared_ptr<MirrorConn> mirror, const PrimaryKey& key, bool is_server,
             const Config& config);
  ~HiddenConn() override { cancel_.Cancel(); }

  // The relay's hook for the receiving direction: whether the record was ours, and taken out.
  Result<bool> HandleInbound(RecordView& record);
  // The relay's hook for records about to be sent: masks them once the watermark has begun.
  Result<bool> HandleOutbound(RecordView& record);
  // Asks the carrier traffic script to stop, once closed.
  void SetRecall(std::function<void()> recall) { recall_ = std::move(recall); }

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WaitReadable() override;
  void Close() override;
  void Abort() override;
  void SetReadDeadline(TimePoint deadline) override { read_deadline_ = deadline; }
  void SetWriteDeadline(TimePoint deadline) override { write_deadline_ = deadline; }
  NetAddr LocalAddr() const override { return mirror_->NetworkLocalAddr(!is_server_); }
  NetAddr RemoteAddr() const override { return mirror_->NetworkRemoteAddr(!is_server_); }
  // The carrier beneath the relay, whose socket tells a session above when the path last took
  // some of what the relay writes for it.
  StreamBase* Upstream() override { return &mirror_->Network(!is_server_); }

  const Context& context() const { return cancel_.context(); }

 private:
  Status EnsureCrypto(std::array<uint8_t, 2> version);
  Context WaitContext(TimePoint deadline) const;
  // Set once the peer's direction has ended: nothing is added to `received_` after it.
  Waitable& ReceivingEnded() const { return mirror_->Ended(is_server_); }
  // The end of what the peer sent: clean unless its side of the carrier was reset, was cut inside a
  // record or the relay ended before it, and always after our own Close.
  Error EndOfStream() const;
  void ApplyWatermark(std::optional<crypto::KeyStream>& stream, RecordView& record) const;

  const std::shared_ptr<MirrorConn> mirror_;
  const PrimaryKey key_;
  const bool is_server_;
  const Config config_;
  CancelSource cancel_;
  std::mutex mutex_;
  std::optional<Encryptor> encryptor_;
  std::optional<Decryptor> decryptor_;
  std::array<uint8_t, 2> version_{};
  Mutex write_mutex_;
  Mutex read_mutex_;
  std::atomic<bool> first_write_ = true;
  Duration first_write_delay_;
  std::optional<crypto::KeyStream> watermark_tx_;
  std::optional<crypto::KeyStream> watermark_rx_;
  Channel<Buffer> received_{32};
  Buffer pending_;
  std::atomic<TimePoint> read_deadline_ = kNoDeadline;
  std::atomic<TimePoint> write_deadline_ = kNoDeadline;
  std::function<void()> recall_;
  std::atomic<bool> closed_ = false;
};

}  // namespace kestrune::tlsmirror
