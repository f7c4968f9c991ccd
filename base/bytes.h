// Byte strings, and the bounds-checked reader and writer that every wire format is built with.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes ToBytes(ByteView bytes) { return {bytes.begin(), bytes.end()}; }
inline Bytes ToBytes(std::string_view text) { return ToBytes(AsBytes(text)); }

inline void Append(Bytes& to, ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Copies as much as fits and gives the count.
inline size_t CopyBytes(MutableBytes to, ByteView from) {
  const size_t count = std::min(to.size(), from.size());
  std::copy_n(from.begin(), count, to.begin());
  return count;
}

// Fixed-width integers at the front of a span, which must be long enough.
template <typename T>
constexpr T LoadBigEndian(ByteView bytes) {
  T value = 0;
  for (const uint8_t byte : bytes.first<sizeof(T)>()) value = static_cast<T>(value << 8 | byte);
  return value;
}
template <typename T>
constexpr T LoadLittleEndian(ByteView bytes) {
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | bytes[i]);
  return value;
}
template <typename T>
constexpr void StoreBigEndian(MutableBytes bytes, std::type_identity_t<T> value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[sizeof(T) - 1 - i] = uint8_t(value >> (8 * i));
}
template <typename T>
constexpr void StoreLittleEndian(MutableBytes bytes, std::type_identity_t<T> value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = uint8_t(value >> (8 * i));
}

// Reads from the front of bytes that it does not own. Integers are big-endian. A read past the end
// fails with kErrUnexpectedEof.
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  size_t remaining() const { return rest_.size(); }
  ByteView rest() const { return rest_; }

  Result<ByteView> Take(size_t count) {
    if (count > rest_.size()) return Fail(kErrUnexpectedEof);
    const ByteView taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
  }
  Status Skip(size_t count);

  template <size_t N>
  Result<std::array<uint8_t, N>> Array() {
    std::array<uint8_t, N> array;
    CopyBytes(array, TRY(Take(N)));
    return array;
  }

  Result<uint8_t> U8();
  Result<uint16_t> U16();
  Result<uint32_t> U24();
  Result<uint32_t> U32();
  Result<uint64_t> U64();

  // A length of `width` bytes and then that many bytes.
  Result<ByteView> Prefixed(size_t width);

 private:
  template <typename T>
  Result<T> Integer(size_t width);

  ByteView rest_;
};

// Builds a byte string. Integers are big-endian.
class ByteWriter {
 public:
  ByteWriter& U8(uint8_t value) { return Integer(value, 1); }
  ByteWriter& U16(uint16_t value) { return Integer(value, 2); }
  ByteWriter& U24(uint32_t value) { return Integer(value, 3); }
  ByteWriter& U32(uint32_t value) { return Integer(value, 4); }
  ByteWriter& U64(uint64_t value) { return Integer(value, 8); }
  ByteWriter& Put(ByteView bytes);
  ByteWriter& Put(std::string_view text) { return Put(AsBytes(text)); }
  ByteWriter& Zeros(size_t count);

  // A length of `width` bytes and then the content. The caller has checked that the length fits:
  // one that doesn't is a programming fault and throws, rather than wrap on the wire.
  ByteWriter& Prefixed(size_t width, ByteView content);
  template <std::invocable Fill>
  ByteWriter& Prefixed(size_t width, Fill&& fill) {
    const size_t start = Zeros(width).size();
    fill();
    return PatchLength(start, width);
  }

  size_t size() const { return bytes_.size(); }
  ByteView view() const { return bytes_; }
  // Empties it and keeps its room, for a writer that is used again and again.
  void Clear() { bytes_.clear(); }
  Bytes Take() { return std::move(bytes_); }

 private:
  ByteWriter& Integer(uint64_t value, size_t width);
  ByteWriter& PatchLength(size_t start, size_t width);

  Bytes bytes_;
};

}  // namespace kestrune
