// What the ShadowsocksR obfuscations and protocols share: their checksums, and the xorshift128+
// generator whose draws both ends must agree on.
#pragma once

#include <array>

#include "base/bytes.h"

namespace kestrune::ssr {

// zlib's, as the peers compute them.
uint32_t Crc32(ByteView bytes, uint32_t start = 0);
uint32_t Adler32(ByteView bytes);

// A plain value, for one task at a time.
class XorShift128Plus {
 public:
  uint64_t Next();
  // From the first 16 bytes, zeros where there are fewer.
  void InitFromBin(ByteView bytes);
  // The same with `length` in the first two bytes, then four draws thrown away.
  void InitFromBinAndLength(ByteView bytes, size_t length);

 private:
  std::array<uint64_t, 2> s_{};
};

}  // namespace kestrune::ssr
