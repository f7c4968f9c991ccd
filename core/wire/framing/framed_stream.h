// The reading half of a layer whose bytes come in frames. It reads far ahead and hands over the
// payload of as many frames as have arrived in one call, holds no buffer while idle, and loses
// nothing to a read deadline. After any other failure it gives only that failure.
#pragma once

#include <optional>

#include "core/runtime/buffered_conn.h"

namespace kestrune {

class FramedStream : public StreamLayerOver<BufferedConn> {
 public:
  // What a layer reads, or seals and writes, in one go.
  static constexpr size_t kBatchSize = 128 << 10;
  // The front of `bytes` that one write seals: a batch, or all of it where what a batch would leave
  // is less than `unit`, the protocol's largest chunk, and then goes with it rather than in a write
  // of its own (a multiplexer's frames overrun a batch by their headers).
  static ByteView NextBatch(ByteView bytes, size_t unit) {
    return bytes.size() <= kBatchSize + unit ? bytes : bytes.first(kBatchSize);
  }

  Result<size_t> Read(MutableBytes buffer) final;
  Status WaitReadable() final;

  // The payload of the next frame that has one, for protocols whose frames are datagrams of at most
  // 64 KiB. Not to be mixed with Read.
  Result<Buffer> ReadFrame();

 protected:
  // As a payload size: the rest of the stream is not framed.
  static constexpr uint64_t kUnframed = UINT64_MAX;

  explicit FramedStream(StreamPtr inner);

  // Parses one frame with Need and then calls Expect. A layer may instead put the payload straight
  // into `out`, and give its size. When Need fails, this is called again later for the same frame,
  // so whatever must happen only once is remembered.
  virtual Result<size_t> NextFrame(MutableBytes out) = 0;
  // Sees the bytes of an expected payload once, in order, on their way out.
  virtual void DecodePayload(MutableBytes) {}

  // The next bytes, which stay until Expect drops them.
  Result<MutableBytes> Need(size_t count);
  // Drops `header` bytes. The `payload` after them is handed over, and the `trailer` skipped;
  // neither need have arrived.
  void Expect(size_t header, uint64_t payload = 0, uint64_t trailer = 0);
  // The stream ends after the payload that is expected, with `end` as its last read.
  void ExpectEnd(ErrorCode end = kErrEof) {
    ending_ = true;
    end_ = end;
  }
  // What is left of the payload of the current frame.
  uint64_t PayloadLeft() const { return payload_ == kUnframed ? 0 : payload_; }

 private:
  Result<size_t> Step(MutableBytes out);
  void SkipArrivedTrailer();

  uint64_t payload_ = 0;
  uint64_t trailer_ = 0;
  bool ending_ = false;
  ErrorCode end_ = kErrEof;
  bool may_wait_ = true;
  std::optional<Error> failure_;
};

}  // namespace kestrune
