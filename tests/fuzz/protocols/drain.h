// Reads whatever a decoder makes of a fuzzer's input.
#pragma once

#include "tests/support/streams.h"

namespace kestrune::test {

// The first byte of an input chooses the decoder, and the rest is what its peer sends.
struct FuzzInput {
  FuzzInput(const uint8_t* data, size_t size)
      : choice(size > 0 ? data[0] : 0),
        bytes(ByteView(data, size).subspan(size > 0)),
        wire(std::make_shared<ScriptedStream>(bytes)) {}

  const uint8_t choice;
  const ByteView bytes;
  const StreamPtr wire;
};

inline void Drain(const StreamPtr& stream) {
  for (std::array<uint8_t, 200> piece; stream->Read(piece);) continue;
}

inline void Drain(const PacketStreamPtr& packets) {
  while (packets->ReadPacket()) continue;
}

}  // namespace kestrune::test
