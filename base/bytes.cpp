#include "base/bytes.h"

#include <stdexcept>

namespace kestrune {

template <typename T>
Result<T> ByteReader::Integer(size_t width) {
  const ByteView bytes = TRY(Take(width));
  uint64_t value = 0;
  for (const uint8_t byte : bytes) value = value << 8 | byte;
  return static_cast<T>(value);
}

Status ByteReader::Skip(size_t count) {
  TRY(Take(count));
  return {};
}

Result<uint8_t> ByteReader::U8() { return Integer<uint8_t>(1); }
Result<uint16_t> ByteReader::U16() { return Integer<uint16_t>(2); }
Result<uint32_t> ByteReader::U24() { return Integer<uint32_t>(3); }
Result<uint32_t> ByteReader::U32() { return Integer<uint32_t>(4); }
Result<uint64_t> ByteReader::U64() { return Integer<uint64_t>(8); }

Result<ByteView> ByteReader::Prefixed(size_t width) { return Take(TRY(Integer<size_t>(width))); }

ByteWriter& ByteWriter::Integer(uint64_t value, size_t width) {
  while (width-- > 0) bytes_.push_back(static_cast<uint8_t>(value >> (8 * width)));
  return *this;
}

ByteWriter& ByteWriter::Put(ByteView bytes) {
  Append(bytes_, bytes);
  return *this;
}

ByteWriter& ByteWriter::Zeros(size_t count) {
  bytes_.resize(bytes_.size() + count);
  return *this;
}

ByteWriter& ByteWriter::Prefixed(size_t width, ByteView content) {
  return Prefixed(width, [&] { Put(content); });
}

ByteWriter& ByteWriter::PatchLength(size_t start, size_t width) {
  uint64_t length = bytes_.size() - start;
  for (size_t i = 1; i <= width; ++i, length >>= 8) bytes_[start - i] = uint8_t(length);
  if (length != 0) throw std::length_error("content is too long for its length prefix");
  return *this;
}

}  // namespace kestrune
