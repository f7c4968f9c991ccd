// The frames of RFC 6455 as a stream, once the upgrade is done. The payloads of all text and binary
// frames read as one run of bytes; pings are answered, and a close frame is the stream's end: the
// connection beneath ending without one reads as a reset. There is no half-close.
#pragma once

#include "core/runtime/sync.h"
#include "core/wire/framing/framed_stream.h"

namespace kestrune::websocket {

enum class Side { kClient, kServer };

class Conn final : public FramedStream {
 public:
  Conn(StreamPtr inner, Side side) : FramedStream(std::move(inner)), side_(side) {}

  // Each call is one message, binary or text. Any task may write.
  Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }
  Status WriteParts(std::span<const ByteView> parts) override;
  Status WriteText(std::string_view text);

  Status CloseWrite() override { return Fail(kErrUnsupported); }
  void Close() override;
  // A stream that broke goes without the close frame, which would say that it ended, and ends the
  // connection beneath as broken.
  void Abort() override { inner_->Abort(); }

 private:
  using MaskKey = std::array<uint8_t, 4>;

  Result<size_t> NextFrame(MutableBytes out) override;
  void DecodePayload(MutableBytes payload) override;

  Status WriteMessage(uint8_t opcode, std::span<const ByteView> parts);
  Status WriteFrame(uint8_t opcode, std::span<const ByteView> parts);
  void QueueControl(uint8_t opcode, ByteView payload);
  void SendQueuedControl();

  const Side side_;
  std::optional<MaskKey> read_mask_;

  // The reader must not wait for a writer that is stuck, so it leaves its answer for whoever next
  // finds the write lock free. Only the latest ping needs one.
  std::mutex control_mutex_;
  std::optional<std::pair<uint8_t, Bytes>> control_;

  Mutex write_mutex_;
  bool output_ended_ = false;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace kestrune::websocket
