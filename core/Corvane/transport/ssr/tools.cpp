#include "core/Corvane/transport/ssr/tools.h"

#include <zlib.h>

namespace kestrune::ssr {

uint32_t Crc32(ByteView bytes, uint32_t start) {
  return static_cast<uint32_t>(crc32(start, bytes.data(), static_cast<uInt>(bytes.size())));
}

uint32_t Adler32(ByteView bytes) {
  return static_cast<uint32_t>(
      adler32(adler32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s_[0];
  const uint64_t y = s_[1];
  s_[0] = y;
  x ^= x << 23;
  x ^= (x >> 17) ^ y ^ (y >> 26);
  s_[1] = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(ByteView bytes) {
  std::array<uint8_t, 16> block{};
  CopyBytes(block, bytes);
  s_ = {LoadLittleEndian<uint64_t>(block), LoadLittleEndian<uint64_t>(ByteView(block).subspan(8))};
}

void XorShift128Plus::InitFromBinAndLength(ByteView bytes, size_t length) {
  std::array<uint8_t, 16> block{};
  CopyBytes(block, bytes);
  StoreLittleEndian<uint16_t>(block, static_cast<uint16_t>(length));
  InitFromBin(block);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace kestrune::ssr
