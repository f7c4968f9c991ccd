#include "core/wire/quic/varint.h"

namespace kestrune::quic {

Result<uint64_t> ReadVarint(ByteReader& reader) {
  const uint8_t first = TRY(reader.U8());
  const size_t size = size_t{1} << (first >> 6);
  uint64_t value = first & 0x3f;
  const ByteView rest = TRY(reader.Take(size - 1));
  for (const uint8_t byte : rest) value = (value << 8) | byte;
  return value;
}

Status CheckVarintSetting(std::string_view option, uint64_t value) {
  if (value <= kMaxVarint) return {};
  return Fail("{} must be at most {}, the most that QUIC carries: {}", option, kMaxVarint, value);
}

void PutVarint(MutableBytes out, uint64_t value) {
  const size_t size = out.size();
  for (size_t i = size; i-- > 0;) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  out[0] |= static_cast<uint8_t>((size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3) << 6);
}

void WriteVarint(ByteWriter& writer, uint64_t value) {
  switch (VarintSize(value)) {
    case 1:
      writer.U8(static_cast<uint8_t>(value));
      break;
    case 2:
      writer.U16(static_cast<uint16_t>(value | 0x4000));
      break;
    case 4:
      writer.U32(static_cast<uint32_t>(value | 0x80000000u));
      break;
    default:
      writer.U64(value | 0xc000000000000000u);
  }
}

}  // namespace kestrune::quic
