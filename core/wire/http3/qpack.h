// QPACK, the header compression of HTTP/3: the static table, a dynamic table of bounded capacity
// that the peer's encoder fills, and an encoder of our own that uses the static table alone (which
// every decoder must accept, and which never blocks a stream).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/wire/http/message.h"

namespace kestrune::http3 {

using Field = http::Headers::Field;

inline constexpr ErrorCode kErrQpackDecompressionFailed{"qpack: decompression failed"};
inline constexpr ErrorCode kErrQpackEncoderStream{"qpack: encoder stream error"};
inline constexpr ErrorCode kErrQpackDecoderStream{"qpack: decoder stream error"};
// A field section larger than our limit, decoded.
inline constexpr ErrorCode kErrFieldSectionTooLarge{"qpack: field section too large"};

// An HPACK-style integer whose first `prefix_bits` bits (1 to 8) share their byte with flags.
Result<uint64_t> ReadPrefixedInteger(ByteReader& reader, int prefix_bits);
// `flags` holds the bits above the prefix.
void WritePrefixedInteger(Bytes& out, int prefix_bits, uint8_t flags, uint64_t value);
// A string whose Huffman flag is the bit just above a `prefix_bits` length. Longer than `limit`
// bytes, coded or decoded, fails.
Result<std::string> ReadString(ByteReader& reader, int prefix_bits, size_t limit);
// Huffman-coded when that is shorter.
void WriteString(Bytes& out, int prefix_bits, uint8_t flags, std::string_view text);

// The size that a field counts for in tables and limits.
inline uint64_t FieldSize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
const std::vector<StaticEntry>& StaticTable();

// Encodes with the static table and literals only: the prefix is always 00 00.
Bytes EncodeFieldSection(const std::vector<Field>& fields);

// Our side of the peer's encoder: the dynamic table that the peer fills over its encoder stream,
// and the decoding of the field sections that refer to it.
class QpackDecoder {
 public:
  // `max_capacity` is what our SETTINGS_QPACK_MAX_TABLE_CAPACITY announced; we announce no blocked
  // streams, so a section may only refer to entries that have already arrived.
  QpackDecoder(uint64_t max_capacity, uint64_t max_field_section_size)
      : max_capacity_(max_capacity), max_field_section_size_(max_field_section_size) {}

  // Bytes of the peer's encoder stream, as they come, cut anywhere. Gives what to send on our
  // decoder stream in return.
  Result<Bytes> OnEncoderStream(ByteView data);
  // A HEADERS payload of the stream. What to send on our decoder stream is added to `feedback`.
  Result<std::vector<Field>> DecodeFieldSection(ByteView section, uint64_t stream_id,
                                                Bytes& feedback);
  // Tells the peer's encoder that the stream was abandoned before its section was read.
  static void CancelStream(uint64_t stream_id, Bytes& feedback);

  uint64_t insert_count() const { return inserted_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t size() const { return size_; }

 private:
  struct Entry {
    std::string name;
    std::string value;
  };

  // One instruction from the front; fails with kErrUnexpectedEof when it is not all there yet.
  Status ParseInstruction(ByteReader& reader);
  Status Insert(std::string name, std::string value);
  Status SetCapacity(uint64_t capacity);
  void Evict(uint64_t room);
  // The entry of an absolute index, if the table still holds it.
  const Entry* Find(uint64_t absolute) const;
  Result<uint64_t> DecodeRequiredInsertCount(uint64_t encoded) const;

  const uint64_t max_capacity_;
  const uint64_t max_field_section_size_;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  uint64_t inserted_ = 0;      // absolute index of the next insert
  uint64_t acknowledged_ = 0;  // the insert count the peer knows we have
  std::deque<Entry> entries_;  // oldest first; the newest has absolute index inserted_ - 1
  Bytes pending_;              // an instruction cut short
};

// The peer's decoder stream, as our static-only encoder sees it: nothing we send needs an
// acknowledgement, so any acknowledgement or increment is a fault of the peer.
class QpackDecoderStreamReader {
 public:
  Status OnDecoderStream(ByteView data);

 private:
  Bytes pending_;
};

}  // namespace kestrune::http3
