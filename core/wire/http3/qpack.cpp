/*
 * Compresses and restores header sections with QPACK. The sending side uses the static table and
 * literals alone, so its sections never depend on what the peer has received. The receiving side
 * keeps a dynamic table that OnEncoderStream fills from the peer's instructions and
 * DecodeFieldSection reads; inserts must therefore be fed in before the sections that refer to
 * them. Both calls yield bytes of feedback for the peer. QpackDecoderStreamReader checks the
 * feedback that arrives for our own sending side.
 */
#include "core/wire/http3/qpack.h"

#include <algorithm>

#include "core/wire/http/huffman.h"

namespace kestrune::http3 {

namespace {

constexpr uint64_t kMaxInteger = (uint64_t{1} << 62) - 1;
// How long an instruction of the encoder stream may be beyond its strings.
constexpr size_t kInstructionSlack = 64;

}  // namespace

// A field's position is its index on the wire, fixed by the QPACK standard, so entries can't be
// moved, added or edited: GET, for one, must stay at 17. The table is built on the first call and
// shared after that.
const std::vector<StaticEntry>& StaticTable() {
  static const std::vector<StaticEntry> table = {
      {":authority", ""},
      {":path", "/"},
      {"age", "0"},
      {"content-disposition", ""},
      {"content-length", "0"},
      {"cookie", ""},
      {"date", ""},
      {"etag", ""},
      {"if-modified-since", ""},
      {"if-none-match", ""},
      {"last-modified", ""},
      {"link", ""},
      {"location", ""},
      {"referer", ""},
      {"set-cookie", ""},
      {":method", "CONNECT"},
      {":method", "DELETE"},
      {":method", "GET"},
      {":method", "HEAD"},
      {":method", "OPTIONS"},
      {":method", "POST"},
      {":method", "PUT"},
      {":scheme", "http"},
      {":scheme", "https"},
      {":status", "103"},
      {":status", "200"},
      {":status", "304"},
      {":status", "404"},
      {":status", "503"},
      {"accept", "*/*"},
      {"accept", "application/dns-message"},
      {"accept-encoding", "gzip, deflate, br"},
      {"accept-ranges", "bytes"},
      {"access-control-allow-headers", "cache-control"},
      {"access-control-allow-headers", "content-type"},
      {"access-control-allow-origin", "*"},
      {"cache-control", "max-age=0"},
      {"cache-control", "max-age=2592000"},
      {"cache-control", "max-age=604800"},
      {"cache-control", "no-cache"},
      {"cache-control", "no-store"},
      {"cache-control", "public, max-age=31536000"},
      {"content-encoding", "br"},
      {"content-encoding", "gzip"},
      {"content-type", "application/dns-message"},
      {"content-type", "application/javascript"},
      {"content-type", "application/json"},
      {"content-type", "application/x-www-form-urlencoded"},
      {"content-type", "image/gif"},
      {"content-type", "image/jpeg"},
      {"content-type", "image/png"},
      {"content-type", "text/css"},
      {"content-type", "text/html; charset=utf-8"},
      {"content-type", "text/plain"},
      {"content-type", "text/plain;charset=utf-8"},
      {"range", "bytes=0-"},
      {"strict-transport-security", "max-age=31536000"},
      {"strict-transport-security", "max-age=31536000; includesubdomains"},
      {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
      {"vary", "accept-encoding"},
      {"vary", "origin"},
      {"x-content-type-options", "nosniff"},
      {"x-xss-protection", "1; mode=block"},
      {":status", "100"},
      {":status", "204"},
      {":status", "206"},
      {":status", "302"},
      {":status", "400"},
      {":status", "403"},
      {":status", "421"},
      {":status", "425"},
      {":status", "500"},
      {"accept-language", ""},
      {"access-control-allow-credentials", "FALSE"},
      {"access-control-allow-credentials", "TRUE"},
      {"access-control-allow-headers", "*"},
      {"access-control-allow-methods", "get"},
      {"access-control-allow-methods", "get, post, options"},
      {"access-control-allow-methods", "options"},
      {"access-control-expose-headers", "content-length"},
      {"access-control-request-headers", "content-type"},
      {"access-control-request-method", "get"},
      {"access-control-request-method", "post"},
      {"alt-svc", "clear"},
      {"authorization", ""},
      {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
      {"early-data", "1"},
      {"expect-ct", ""},
      {"forwarded", ""},
      {"if-range", ""},
      {"origin", ""},
      {"purpose", "prefetch"},
      {"server", ""},
      {"timing-allow-origin", "*"},
      {"upgrade-insecure-requests", "1"},
      {"user-agent", ""},
      {"x-forwarded-for", ""},
      {"x-frame-options", "deny"},
      {"x-frame-options", "sameorigin"},
  };
  return table;
}

// The low prefix_bits of the first byte hold a small value; when they are all ones, more follows
// in groups of seven bits, lowest first. With five bits, 1f 9a 0a gives 31 + 26 + 10 * 128 = 1337.
// Bits above the prefix are flags and are masked off, so a caller that needs them looks first.
Result<uint64_t> ReadPrefixedInteger(ByteReader& reader, int prefix_bits) {
  const uint8_t mask = static_cast<uint8_t>((1u << prefix_bits) - 1);
  const uint64_t first = TRY(reader.U8()) & mask;
  if (first < mask) return first;
  uint64_t value = first;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = TRY(reader.U8());
    // Nine continuation bytes (shifts 0 to 56) are the most accepted, so padding with 0x80 can't
    // go on for ever.
    if (shift > 56) return Fail(kErrQpackDecompressionFailed);
    const uint64_t part = static_cast<uint64_t>(byte & 0x7f) << shift;
    // value never exceeds kMaxInteger, so the subtraction can't wrap; comparing this way avoids
    // forming a sum that is too large.
    if (part >> shift != static_cast<uint64_t>(byte & 0x7f) || kMaxInteger - value < part) {
      return Fail(kErrQpackDecompressionFailed);
    }
    value += part;
    if ((byte & 0x80) == 0) return value;
  }
}

void WritePrefixedInteger(Bytes& out, int prefix_bits, uint8_t flags, uint64_t value) {
  const uint64_t mask = (uint64_t{1} << prefix_bits) - 1;
  // A value equal to the mask needs the long form too, as all ones means that more follows: 63 in
  // six bits is 3f 00, and 200 is 3f 89 01.
  if (value < mask) {
    out.push_back(static_cast<uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(flags | mask));
  value -= mask;
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value % 128 + 128));
    value /= 128;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Result<std::string> ReadString(ByteReader& reader, int prefix_bits, size_t limit) {
  if (reader.empty()) return Fail(kErrUnexpectedEof);
  const bool huffman = (reader.rest()[0] >> prefix_bits) & 1;
  const uint64_t length = TRY(ReadPrefixedInteger(reader, prefix_bits));
  // Checked before Take, so that an overlong string fails at once instead of looking like one
  // whose bytes are still on the way.
  if (length > limit) return Fail(kErrFieldSectionTooLarge);
  const ByteView bytes = TRY(reader.Take(static_cast<size_t>(length)));
  if (!huffman) return std::string(AsText(bytes));
  std::string text = TRY(http::HuffmanDecode(bytes), "qpack");
  // Huffman codes can be as short as five bits, so the decoded text may outgrow its coded length
  // and needs its own check.
  if (text.size() > limit) return Fail(kErrFieldSectionTooLarge);
  return text;
}

void WriteString(Bytes& out, int prefix_bits, uint8_t flags, std::string_view text) {
  if (auto coded = http::HuffmanEncode(text)) {
    WritePrefixedInteger(out, prefix_bits, static_cast<uint8_t>(flags | 1u << prefix_bits),
                         coded->size());
    Append(out, *coded);
    return;
  }
  WritePrefixedInteger(out, prefix_bits, flags, text.size());
  Append(out, AsBytes(text));
}

Bytes EncodeFieldSection(const std::vector<Field>& fields) {
  // A required insert count and a base of zero: nothing here refers to the dynamic table, so the
  // peer can decode the section at once.
  Bytes out = {0x00, 0x00};
  const auto& table = StaticTable();
  for (const Field& field : fields) {
    std::optional<size_t> name_match;
    std::optional<size_t> full_match;
    for (size_t i = 0; i < table.size() && !full_match; ++i) {
      if (table[i].name != field.name) continue;
      if (!name_match) name_match = i;
      if (table[i].value == field.value) full_match = i;
    }
    if (full_match) {
      // 0xc0 marks an indexed field of the static table: :method GET, index 17, becomes the single
      // byte d1.
      WritePrefixedInteger(out, 6, 0xc0, *full_match);
    } else if (name_match) {
      // 0x50 is a literal value with a static name. Index 95, user-agent, doesn't fit in four bits
      // and becomes 5f 50.
      WritePrefixedInteger(out, 4, 0x50, *name_match);
      WriteString(out, 7, 0x00, field.value);
    } else {
      WriteString(out, 3, 0x20, field.name);
      WriteString(out, 7, 0x00, field.value);
    }
  }
  return out;
}

Result<Bytes> QpackDecoder::OnEncoderStream(ByteView data) {
  Append(pending_, data);
  ByteReader reader(pending_);
  while (!reader.empty()) {
    // Parses on a copy, so an instruction cut short leaves reader at its start and is tried again
    // when more data comes. ParseInstruction touches the table as its last step, so a retry can't
    // insert twice.
    ByteReader attempt = reader;
    const Status parsed = ParseInstruction(attempt);
    if (!parsed) {
      if (!parsed.error().Is(kErrUnexpectedEof)) return Fail(kErrQpackEncoderStream);
      // An unfinished instruction has at most two strings, each within the table's maximum
      // capacity; more than that plus the slack can't be a valid one still arriving.
      if (reader.remaining() > 2 * max_capacity_ + kInstructionSlack) {
        return Fail(kErrQpackEncoderStream);
      }
      break;
    }
    reader = attempt;
  }
  // Keeps the unparsed tail. This must wait until the loop is over, because the reader looks into
  // pending_.
  pending_.erase(pending_.begin(), pending_.end() - static_cast<ptrdiff_t>(reader.remaining()));
  Bytes feedback;
  // One increment reports the inserts since the last one: from 4 acknowledged to 7 inserted it is
  // the byte 03.
  if (inserted_ > acknowledged_) {
    WritePrefixedInteger(feedback, 6, 0x00, inserted_ - acknowledged_);
    acknowledged_ = inserted_;
  }
  return feedback;
}

Status QpackDecoder::ParseInstruction(ByteReader& reader) {
  const uint8_t first = reader.rest()[0];
  // No string may be longer than the table can hold.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(max_capacity_, SIZE_MAX));
  if (first & 0x80) {  // insert with name reference
    const bool is_static = first & 0x40;
    const uint64_t index = TRY(ReadPrefixedInteger(reader, 6));
    std::string value = TRY(ReadString(reader, 7, limit));
    std::string name;
    if (is_static) {
      if (index >= StaticTable().size()) return Fail(kErrQpackEncoderStream);
      name = StaticTable()[index].name;
    } else {
      // Index 0 is the newest entry: with 10 inserted, index 2 is absolute 7. The check keeps the
      // subtraction from wrapping, and Find then refuses entries already evicted.
      if (index >= inserted_) return Fail(kErrQpackEncoderStream);
      const Entry* entry = Find(inserted_ - 1 - index);
      if (entry == nullptr) return Fail(kErrQpackEncoderStream);
      name = entry->name;
    }
    return Insert(std::move(name), std::move(value));
  }
  if (first & 0x40) {  // insert with literal name
    std::string name = TRY(ReadString(reader, 5, limit));
    std::string value = TRY(ReadString(reader, 7, limit));
    return Insert(std::move(name), std::move(value));
  }
  if (first & 0x20) return SetCapacity(TRY(ReadPrefixedInteger(reader, 5)));
  const uint64_t index = TRY(ReadPrefixedInteger(reader, 5));  // duplicate
  if (index >= inserted_) return Fail(kErrQpackEncoderStream);
  const Entry* entry = Find(inserted_ - 1 - index);
  if (entry == nullptr) return Fail(kErrQpackEncoderStream);
  // Insert takes its strings by value, so they are copied before eviction can remove the entry
  // they come from.
  return Insert(entry->name, entry->value);
}

Status QpackDecoder::SetCapacity(uint64_t capacity) {
  if (capacity > max_capacity_) return Fail(kErrQpackEncoderStream);
  capacity_ = capacity;
  Evict(0);
  return {};
}

void QpackDecoder::Evict(uint64_t room) {
  while (!entries_.empty() && size_ + room > capacity_) {
    size_ -= FieldSize(entries_.front().name, entries_.front().value);
    entries_.pop_front();
  }
}

Status QpackDecoder::Insert(std::string name, std::string value) {
  const uint64_t size = FieldSize(name, value);
  // Tested before Evict, so a refused field doesn't empty the table, and past this point Evict can
  // always make enough room.
  if (size > capacity_) return Fail(kErrQpackEncoderStream);
  Evict(size);
  size_ += size;
  entries_.push_back({std::move(name), std::move(value)});
  ++inserted_;
  return {};
}

// entries_ holds the latest of the inserted_ entries, and eviction doesn't lower inserted_. With
// 10 inserted and 4 kept, the oldest is absolute 6, so 7 is entries_[1]; one evicted or not yet
// inserted gives null.
const QpackDecoder::Entry* QpackDecoder::Find(uint64_t absolute) const {
  const uint64_t oldest = inserted_ - entries_.size();
  if (absolute < oldest || absolute >= inserted_) return nullptr;
  return &entries_[static_cast<size_t>(absolute - oldest)];
}

// The count is sent modulo full_range, plus one, and is recovered from how many inserts have come.
// With a maximum capacity of 4096, full_range is 256; after 300 inserts max_value is 428 and
// max_wrapped 256. Then 45 gives 300, while 200 gives 455, past max_value, and so 199.
Result<uint64_t> QpackDecoder::DecodeRequiredInsertCount(uint64_t encoded) const {
  if (encoded == 0) return uint64_t{0};
  const uint64_t max_entries = max_capacity_ / 32;
  const uint64_t full_range = 2 * max_entries;
  // Also guards the division below: a maximum capacity under 32 makes full_range zero, and then a
  // nonzero value fails here.
  if (encoded > full_range) return Fail(kErrQpackDecompressionFailed);
  const uint64_t max_value = inserted_ + max_entries;
  const uint64_t max_wrapped = max_value / full_range * full_range;
  uint64_t count = max_wrapped + encoded - 1;
  if (count > max_value) {
    if (count <= full_range) return Fail(kErrQpackDecompressionFailed);
    count -= full_range;
  }
  if (count == 0) return Fail(kErrQpackDecompressionFailed);
  return count;
}

// Failures become kErrQpackDecompressionFailed, except that a size beyond the limit keeps
// kErrFieldSectionTooLarge, so the caller can tell a large section from a corrupt one. feedback is
// added to on success alone.
Result<std::vector<Field>> QpackDecoder::DecodeFieldSection(ByteView section, uint64_t stream_id,
                                                            Bytes& feedback) {
  ByteReader reader(section);
  auto fail = [] { return Fail(kErrQpackDecompressionFailed); };
  auto required = ReadPrefixedInteger(reader, 8);
  if (!required) return fail();
  auto count = DecodeRequiredInsertCount(*required);
  if (!count) return fail();
  // Nothing may wait for inserts still to come: we allow no blocked streams.
  if (*count > inserted_) return fail();
  if (reader.empty()) return fail();
  const bool sign = reader.rest()[0] & 0x80;
  auto delta = ReadPrefixedInteger(reader, 7);
  if (!delta) return fail();
  // The base is sent relative to the count: with count 10 and delta 2 it is 7 with the sign, 12
  // without. The check keeps the signed case from going below zero.
  if (sign && *delta >= *count) return fail();
  const uint64_t base = sign ? *count - *delta - 1 : *count + *delta;

  const size_t limit = static_cast<size_t>(std::min<uint64_t>(max_field_section_size_, SIZE_MAX));
  std::vector<Field> fields;
  uint64_t total = 0;
  // A reference at or past the declared count is refused even when that entry exists.
  auto dynamic = [&](uint64_t absolute) -> const Entry* {
    return absolute < *count ? Find(absolute) : nullptr;
  };
  auto add = [&](std::string name, std::string value) -> Status {
    total += FieldSize(name, value);
    if (total > max_field_section_size_) return Fail(kErrFieldSectionTooLarge);
    fields.push_back({std::move(name), std::move(value)});
    return {};
  };
  while (!reader.empty()) {
    const uint8_t first = reader.rest()[0];
    Status added;
    if (first & 0x80) {  // indexed
      const bool is_static = first & 0x40;
      auto index = ReadPrefixedInteger(reader, 6);
      if (!index) return fail();
      if (is_static) {
        if (*index >= StaticTable().size()) return fail();
        const StaticEntry& entry = StaticTable()[*index];
        added = add(std::string(entry.name), std::string(entry.value));
      } else {
        // Counts down from the base: with base 7, index 2 is absolute 4.
        const Entry* entry = *index < base ? dynamic(base - 1 - *index) : nullptr;
        if (entry == nullptr) return fail();
        added = add(entry->name, entry->value);
      }
    } else if (first & 0x40) {  // literal with name reference
      const bool is_static = first & 0x10;
      auto index = ReadPrefixedInteger(reader, 4);
      if (!index) return fail();
      std::string name;
      if (is_static) {
        if (*index >= StaticTable().size()) return fail();
        name = StaticTable()[*index].name;
      } else {
        const Entry* entry = *index < base ? dynamic(base - 1 - *index) : nullptr;
        if (entry == nullptr) return fail();
        name = entry->name;
      }
      auto value = ReadString(reader, 7, limit);
      if (!value) return value.error().Is(kErrFieldSectionTooLarge) ? Fail(value.error()) : fail();
      added = add(std::move(name), std::move(*value));
    } else if (first & 0x20) {  // literal with literal name
      auto name = ReadString(reader, 3, limit);
      if (!name) return name.error().Is(kErrFieldSectionTooLarge) ? Fail(name.error()) : fail();
      auto value = ReadString(reader, 7, limit);
      if (!value) return value.error().Is(kErrFieldSectionTooLarge) ? Fail(value.error()) : fail();
      added = add(std::move(*name), std::move(*value));
    } else if (first & 0x10) {  // indexed, post-base
      auto index = ReadPrefixedInteger(reader, 4);
      if (!index) return fail();
      // Post-base indexes count up: with base 7, index 0 is absolute 7, which must still be below
      // the count.
      const Entry* entry = dynamic(base + *index);
      if (entry == nullptr) return fail();
      added = add(entry->name, entry->value);
    } else {  // literal with post-base name reference
      auto index = ReadPrefixedInteger(reader, 3);
      if (!index) return fail();
      const Entry* entry = dynamic(base + *index);
      if (entry == nullptr) return fail();
      auto value = ReadString(reader, 7, limit);
      if (!value) return value.error().Is(kErrFieldSectionTooLarge) ? Fail(value.error()) : fail();
      added = add(entry->name, std::move(*value));
    }
    TRY(added);
  }
  // A section whose count is zero isn't acknowledged; otherwise the flag goes with the stream id,
  // so stream 4 gives 84.
  if (*count != 0) WritePrefixedInteger(feedback, 7, 0x80, stream_id);
  return fields;
}

void QpackDecoder::CancelStream(uint64_t stream_id, Bytes& feedback) {
  // The bits 01 and the id in six bits: stream 4 gives 44.
  WritePrefixedInteger(feedback, 6, 0x40, stream_id);
}

// Works like OnEncoderStream: an integer cut short stays in pending_ until its remaining bytes
// come.
Status QpackDecoderStreamReader::OnDecoderStream(ByteView data) {
  Append(pending_, data);
  ByteReader reader(pending_);
  while (!reader.empty()) {
    const uint8_t first = reader.rest()[0];
    ByteReader attempt = reader;
    // Section acknowledgements and insert count increments refer to what we never send.
    const int prefix = first & 0x80 ? 7 : 6;
    auto value = ReadPrefixedInteger(attempt, prefix);
    if (!value) {
      if (!value.error().Is(kErrUnexpectedEof) || reader.remaining() > 16) {
        return Fail(kErrQpackDecoderStream);
      }
      break;
    }
    if ((first & 0xc0) != 0x40) return Fail(kErrQpackDecoderStream);
    reader = attempt;  // a stream cancellation: nothing of ours to forget
  }
  pending_.erase(pending_.begin(), pending_.end() - static_cast<ptrdiff_t>(reader.remaining()));
  return {};
}

}  // namespace kestrune::http3
