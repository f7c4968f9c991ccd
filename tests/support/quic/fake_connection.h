// A QUIC connection in memory for the tests of protocols on top: it records the datagrams that it
// is given and the way it was closed, receives the datagrams that the test hands it, and has no
// streams to offer unless the test hands it the peer's.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "core/runtime/channel.h"
#include "core/wire/quic/congestion.h"
#include "core/wire/quic/connection.h"
#include "tests/support/streams.h"

namespace kestrune::test {

// A stream of a connection in memory: it gives `input` and then its end, keeps what is written,
// and never waits.
class ScriptedQuicStream final : public quic::Stream {
 public:
  ScriptedQuicStream(quic::StreamId id, ByteView input) : id_(id), script_(input) {}

  const Bytes& written() const { return script_.written(); }
  // Closed, or reset both ways.
  bool done() const { return script_.closed() || (read_canceled_ && write_canceled_); }

  Result<size_t> Read(MutableBytes buffer) override { return script_.Read(buffer); }
  Status Write(ByteView bytes) override { return script_.Write(bytes); }
  Status CloseWrite() override { return {}; }
  void Close() override { script_.Close(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return script_.LocalAddr(); }
  NetAddr RemoteAddr() const override { return script_.RemoteAddr(); }
  quic::StreamId id() const override { return id_; }
  void CancelRead(uint64_t) override { read_canceled_ = true; }
  void CancelWrite(uint64_t) override { write_canceled_ = true; }
  std::optional<uint64_t> ResetCode() const override { return std::nullopt; }
  std::optional<uint64_t> StopCode() const override { return std::nullopt; }

 private:
  const quic::StreamId id_;
  ScriptedStream script_;
  std::atomic<bool> read_canceled_ = false;
  std::atomic<bool> write_canceled_ = false;
};

class FakeQuicConnection final : public quic::Connection {
 public:
  // Datagrams larger than this are refused as too large.
  explicit FakeQuicConnection(size_t max_datagram_payload = 1200)
      : max_datagram_payload_(max_datagram_payload) {}

  std::vector<Bytes> Datagrams() const;
  // The path shrinks just before the next datagram is sent, after its sender has looked at the
  // room there was.
  void ShrinkBeforeNextSend(size_t max_datagram_payload) { shrink_to_ = max_datagram_payload; }
  // What ReceiveDatagram gives next, as from the peer.
  void Arrive(ByteView datagram) { (void)incoming_.TrySend(Buffer::CopyOf(datagram)); }
  // What AcceptStream gives next, until the connection is closed, as a stream that the peer
  // opened. From then on, the unidirectional streams that are opened here keep what is written to
  // them.
  void Arrive(quic::StreamPtr stream);
  // What AcceptUniStream gives next, until the connection is closed, as a unidirectional stream
  // that the peer opened.
  void ArriveUni(quic::StreamPtr stream) {
    const std::lock_guard lock(mutex_);
    arrived_uni_.push_back(std::move(stream));
  }
  // The code and reason of the first close.
  std::optional<std::pair<uint64_t, std::string>> Closed() const;

  // What OpenStream and OpenStreamSync give next, as a stream of ours whose input is what the peer
  // sends on it; none are left once all are given. From then on, the unidirectional streams that
  // are opened here keep what is written to them.
  void Answer(quic::StreamPtr stream);

  Result<quic::StreamPtr> OpenStream() override;
  Result<quic::StreamPtr> OpenUniStream() override;
  Result<quic::StreamPtr> OpenStreamSync(const Context&) override { return OpenStream(); }
  Result<quic::StreamPtr> OpenUniStreamSync(const Context&) override {
    return Fail(quic::kErrStreamLimit);
  }
  Result<quic::StreamPtr> AcceptStream(const Context& ctx) override;
  Result<quic::StreamPtr> AcceptUniStream(const Context& ctx) override;
  Status SendDatagram(ByteView payload) override;
  // Its queue is never full.
  Status SendDatagramSync(const Context&, std::span<const ByteView> parts) override {
    Bytes datagram;
    for (const ByteView part : parts) Append(datagram, part);
    return SendDatagram(datagram);
  }
  Result<Buffer> ReceiveDatagram(const Context& ctx) override;
  size_t MaxDatagramPayload() const override { return max_datagram_payload_; }
  void CloseWithError(uint64_t code, std::string_view reason) override;
  std::optional<quic::CloseReason> Reason() const override;
  const Context& context() const override { return source_.context(); }
  Status WaitHandshake(const Context&) override { return {}; }
  quic::ConnectionState State() const override { return {}; }
  // Whatever it is asked for, the bytes that the test set, as long as they are as many; none
  // until then.
  void SetKeyingMaterial(ByteView material) {
    const std::lock_guard lock(mutex_);
    keying_material_ = ToBytes(material);
  }
  Result<crypto::Secret> ExportKeyingMaterial(std::string_view, ByteView,
                                              size_t length) const override {
    const std::lock_guard lock(mutex_);
    if (!keying_material_ || keying_material_->size() != length) return Fail(kErrUnsupported);
    return crypto::Secret(keying_material_->begin(), keying_material_->end());
  }
  void SetCongestionController(std::unique_ptr<quic::CongestionController> controller) override {
    const std::lock_guard lock(mutex_);
    controller_ = std::move(controller);
  }
  // The last one put in place; none until then.
  quic::CongestionController* controller() const {
    const std::lock_guard lock(mutex_);
    return controller_.get();
  }
  quic::Stats GetStats() const override { return {}; }
  const quic::Config& config() const override { return config_; }
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 1}; }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }
  void Ping() override {}

 private:
  std::atomic<size_t> max_datagram_payload_;
  std::atomic<size_t> shrink_to_ = 0;
  const quic::Config config_;
  mutable std::mutex mutex_;
  std::vector<Bytes> datagrams_;
  std::optional<std::pair<uint64_t, std::string>> closed_;
  std::unique_ptr<quic::CongestionController> controller_;
  std::optional<Bytes> keying_material_;
  std::deque<quic::StreamPtr> arrived_;
  std::deque<quic::StreamPtr> arrived_uni_;
  std::deque<quic::StreamPtr> answers_;
  bool takes_streams_ = false;
  quic::StreamId next_uni_stream_ = 3;
  CancelSource source_;
  Channel<Buffer> incoming_{4096};
};

}  // namespace kestrune::test
