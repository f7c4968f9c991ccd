// QUIC's variable-length integers: two bits of length, then up to 62 bits of value.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::quic {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

Result<uint64_t> ReadVarint(ByteReader& reader);
// The value must be at most kMaxVarint.
void WriteVarint(ByteWriter& writer, uint64_t value);
constexpr size_t VarintSize(uint64_t value) {
  return value < 64 ? 1 : value < 16384 ? 2 : value < (uint64_t{1} << 30) ? 4 : 8;
}
// Into place, with a fixed size of 1, 2, 4 or 8 bytes that the value must fit.
void PutVarint(MutableBytes out, uint64_t value);

// Refuses a setting, named `option` in the error, whose value the wire could not carry.
Status CheckVarintSetting(std::string_view option, uint64_t value);

}  // namespace kestrune::quic
