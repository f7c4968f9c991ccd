// The input is a compressed certificate as a peer might send it: a stream that must decode within
// a limit, or fail.
#include "core/wire/brotli/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The largest certificate message a handshake takes.
  constexpr size_t kLimit = 1 << 24;
  const kestrune::Result<kestrune::Bytes> plain =
      kestrune::brotli::Decompress({data, size}, kLimit);
  if (plain && plain->size() > kLimit) __builtin_trap();
  return 0;
}
