// One HTTP/3 connection, client or server: the control streams and SETTINGS, QPACK's streams, the
// request streams' framing and the datagrams of requests. It runs tasks of its own that end with
// the QUIC connection.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/runtime/channel.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/message.h"
#include "core/wire/http3/frames.h"
#include "core/wire/http3/qpack.h"
#include "core/wire/quic/connection.h"

namespace kestrune::http3 {

enum class Side { kClient, kServer };

// What we announce: a dynamic table for the peer's encoder and a limit on field sections.
inline Settings DefaultSettings() {
  Settings settings;
  settings.qpack_max_table_capacity = 4096;
  settings.max_field_section_size = http::kMaxHeadSize;
  return settings;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Opens our control stream with `ours` and starts reading the peer's streams.
  static Result<std::shared_ptr<Session>> Start(quic::ConnectionPtr connection, Side side,
                                                Settings ours = DefaultSettings());
  ~Session();

  // The peer's SETTINGS, once they have come.
  Result<Settings> PeerSettings(const Context& ctx);
  // The id in the server's latest GOAWAY: it takes no request on that stream or a later one.
  std::optional<uint64_t> GoawayId();
  quic::Connection& connection() { return *connection_; }
  const Settings& settings() const { return ours_; }

  // A HEADERS frame of the fields, which must be valid for the peer's limits.
  Status WriteHeaders(quic::Stream& stream, const std::vector<Field>& fields);
  Result<std::vector<Field>> DecodeHeaders(uint64_t stream_id, ByteView payload);

  // Datagrams of the request on the stream. Receiving needs the stream registered first; what
  // arrives for a stream that is not is dropped, as the network might have.
  Status SendDatagram(uint64_t stream_id, ByteView payload);
  // Waits for room where the connection's queue is full: see quic::Connection::SendDatagramSync.
  // The payload is the parts one after another, at most three of them.
  Status SendDatagramSync(const Context& ctx, uint64_t stream_id,
                          std::span<const ByteView> payload);
  // As SendDatagramSync for each payload behind the same `prefix`, of at most 8 bytes, with one
  // wake-up of the connection's sender for them all: see quic::Connection::SendDatagramsSync.
  Status SendDatagramsSync(const Context& ctx, uint64_t stream_id, ByteView prefix,
                           std::span<const ByteView> payloads, size_t& queued);
  void RegisterDatagrams(uint64_t stream_id);
  void UnregisterDatagrams(uint64_t stream_id);
  // The datagram's payload, in the storage that it arrived in.
  Result<Buffer> ReceiveDatagram(const Context& ctx, uint64_t stream_id);
  // As ReceiveDatagram, giving with the first those queued behind it, up to the span's size: their
  // count.
  Result<size_t> ReceiveDatagrams(const Context& ctx, uint64_t stream_id,
                                  std::span<Buffer> datagrams);

  // Ends the connection with the error's code.
  void Abort(const Error& error);

 private:
  Session(quic::ConnectionPtr connection, Side side, Settings ours);
  void ReadUniStream(const quic::StreamPtr& stream);
  Status ReadControlStream(FrameReader& reader);
  Status ReadEncoderStream(quic::Stream& stream);
  Status ReadDecoderStream(quic::Stream& stream);
  void ReadDatagrams();
  Result<std::shared_ptr<Channel<Buffer>>> DatagramsOf(uint64_t stream_id);
  Status SendFeedback(ByteView feedback);

  using DatagramQueue = Channel<Buffer>;

  const quic::ConnectionPtr connection_;
  const Side side_;
  const Settings ours_;
  TaskGroup tasks_;
  quic::StreamPtr control_;
  quic::StreamPtr decoder_stream_;
  Mutex decoder_stream_writer_;

  std::mutex mutex_;
  Condition settings_arrived_;
  std::optional<Settings> peer_settings_;
  std::optional<uint64_t> goaway_id_;
  std::optional<Error> failure_;
  bool have_control_ = false;
  bool have_encoder_ = false;
  bool have_decoder_ = false;
  QpackDecoder qpack_;
  QpackDecoderStreamReader peer_decoder_;
  std::map<uint64_t, std::shared_ptr<DatagramQueue>> datagrams_;
};
using SessionPtr = std::shared_ptr<Session>;

// The message of one request stream as a byte stream: reads give the content of DATA frames and
// writes send them; CloseWrite ends the stream. Trailers are read and dropped; unknown frames are
// skipped.
class MessageStream final : public Stream {
 public:
  MessageStream(SessionPtr session, quic::StreamPtr stream);

  // The next header section of the peer: the response to a request, or a request.
  Result<std::vector<Field>> ReadHeaders();
  Status WriteHeaders(const std::vector<Field>& fields);

  Result<size_t> Read(MutableBytes buffer) override;
  // So that an idle reader holds no buffer.
  Status WaitReadable() override {
    if (!reader_.Buffered().empty()) return {};
    return stream_->WaitReadable();
  }
  Status Write(ByteView bytes) override;
  Status CloseWrite() override { return stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }
  void SetReadDeadline(TimePoint deadline) override { stream_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { stream_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  StreamBase* Upstream() override { return stream_.get(); }

  // The content's length as the peer's head declares it: a body of any other length fails with
  // kErrMessage.
  void ExpectContentLength(uint64_t length) { expected_length_ = length; }

  // Resets both directions with the error's code.
  void Abort(const Error& error);
  // Resets both directions, as one that broke rather than ended, and closes: H3_CONNECT_ERROR for
  // a tunnel, which tells of a broken connection beneath it, and H3_INTERNAL_ERROR otherwise.
  void Abort() override;
  uint64_t id() const { return stream_->id(); }
  // The type of the stream's first frame, read but not consumed, and every byte read so far.
  Result<std::optional<uint64_t>> PeekFrameType() { return reader_.PeekVarint(); }
  ByteView Buffered() const { return reader_.Buffered(); }
  Session& session() { return *session_; }

 private:
  const SessionPtr session_;
  const quic::StreamPtr stream_;
  FrameReader reader_;
  bool in_data_ = false;
  bool trailers_seen_ = false;
  std::optional<uint64_t> expected_length_;
  uint64_t content_read_ = 0;
  std::atomic<bool> tunnel_ = false;  // a CONNECT, as its request's head says
};
using MessageStreamPtr = std::shared_ptr<MessageStream>;

}  // namespace kestrune::http3
