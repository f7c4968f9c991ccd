// The snappy framing format as a stream layer: what is written goes out compressed, in chunks that
// each carry a CRC-32C of their bytes, and each Write leaves whole at once.
//
//   ff 06 00 00 "sNaPpY"                               once, first
//   type (1) | length (3, little-endian) | body       00 compressed, 01 as it is; body: CRC (4) |
//   bytes
//
// Closing it closes the stream that it wraps.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/runtime/stream_layer.h"

namespace kestrune::snappy {

class FramedStream final : public StreamLayer {
 public:
  explicit FramedStream(StreamPtr inner);

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  Status WriteParts(std::span<const ByteView> parts) override;

 private:
  Status ReadChunk();

  const BufferedConnPtr reader_;
  Buffer output_;  // decoded and not yet read
  bool identified_ = false;
  bool wrote_identifier_ = false;
};

// The masked CRC-32C that the chunks carry.
uint32_t MaskedCrc(ByteView bytes);

}  // namespace kestrune::snappy
