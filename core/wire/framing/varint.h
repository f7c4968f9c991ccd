// Unsigned LEB128 numbers: seven bits to a byte, the lowest first.
#pragma once

#include "base/bytes.h"

namespace kestrune {

inline ByteWriter& WriteVarint(ByteWriter& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.U8(uint8_t(value) | 0x80);
  return out.U8(value);
}

inline Result<uint64_t> ReadVarint(ByteReader& in) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = TRY(in.U8());
    if (shift == 63 && byte > 1) return Fail("invalid length");
    value |= uint64_t(byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace kestrune
