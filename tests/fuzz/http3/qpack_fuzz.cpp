// A peer's QPACK encoder stream and field sections: the first byte splits the input between them,
// and the encoder stream arrives in pieces of the second byte's size.
#include "core/wire/http3/qpack.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const ByteView input(data + 2, size - 2);
  const size_t split = std::min<size_t>(input.size(), data[0] * input.size() / 255);
  const size_t piece = std::max<size_t>(1, data[1]);
  http3::QpackDecoder decoder(4096, 16384);
  ByteView stream = input.first(split);
  while (!stream.empty()) {
    const size_t count = std::min(piece, stream.size());
    if (!decoder.OnEncoderStream(stream.first(count))) return 0;
    stream = stream.subspan(count);
  }
  Bytes feedback;
  auto fields = decoder.DecodeFieldSection(input.subspan(split), 4, feedback);
  if (fields) {
    // What we encode of it must decode to the same fields.
    http3::QpackDecoder plain(0, 1 << 20);
    if (plain.DecodeFieldSection(http3::EncodeFieldSection(*fields), 0, feedback).value() !=
        *fields) {
      __builtin_trap();
    }
  }
  return 0;
}
