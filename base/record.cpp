/*
 * Moves data between a map and a plain record by way of a table whose rows hold a key, a byte
 * offset, operations and flags. The record comes as an untyped pointer, so it must be of the type
 * that the offsets were taken from. Decoding goes through the rows by depth and notes failures
 * without stopping, so one pass can report several. Keys that match no row can be kept in a
 * remainder map inside the record, and encoding writes them out again.
 */
#include "base/record.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune {
namespace {

const ValueMap::Entry* FindEntry(const ValueMap& map, std::string_view key,
                                 const DecoderSettings& settings) {
  // The whole map is searched for the exact key first, so an exact match wins over an earlier
  // entry that differs only in case.
  for (const auto& entry : map) {
    if (entry.first == key) return &entry;
  }
  if (!settings.ignore_key_case) return nullptr;
  // Applied to both sides, so with the rewrite on, "Log_Level" matches "log-level".
  const auto fold = [&](char c) {
    if (c == '_' && settings.hyphen_key_rewrite) return '-';
    return ToLower(c);
  };
  for (const auto& entry : map) {
    if (std::equal(key.begin(), key.end(), entry.first.begin(), entry.first.end(),
                   [&](char a, char b) { return fold(a) == fold(b); })) {
      return &entry;
    }
  }
  return nullptr;
}

bool IsEmpty(const Value& value) {
  // Numbers are settled first. The line after asks the other accessors without looking at the
  // kind, so it relies on each giving its empty value for a kind not its own.
  if (value.IsNumber()) return value.AsDouble() == 0;
  return !value.AsBool() && value.AsString().empty() && value.size() == 0;
}

}  // namespace

void RecordTable::Add(std::string_view key, size_t offset, const Operations* operations,
                      unsigned flags) {
  rows_.push_back({key, offset, operations, flags, 0});
}

void RecordTable::Embed(const RecordTable& inner, size_t offset) {
  for (const Row& row : inner.rows_) {
    // Inner offsets count from the inner record, so they are shifted: a field at 8 in a record
    // embedded at 16 lies at 24. The rows are copied, so rows added to `inner` later don't appear
    // here.
    rows_.push_back({row.key, offset + row.offset, row.operations, row.flags, row.depth + 1});
  }
  max_depth_ = std::max(max_depth_, inner.max_depth_ + 1);
  if (inner.remain_offset_) remain_offset_ = offset + *inner.remain_offset_;
}

Status RecordTable::Decode(const Value& in, void* record, const Place& at) const {
  TRY(internal::ExpectMap(in, at));
  const ValueMap& map = in.AsMap();
  char* const base = static_cast<char*>(record);
  internal::Problems problems;
  std::vector<std::string_view> unset;
  // Copied only when the record keeps a remainder. Otherwise it stays empty and the erasures below
  // do nothing.
  ValueMap unused = remain_offset_ ? map : ValueMap();

  // A record's own fields come before those of the records it embeds.
  for (int depth = 0; depth <= max_depth_; ++depth) {
    for (const Row& row : rows_) {
      if (row.depth != depth) continue;
      // Searches the full map and not `unused`, so rows at different depths with the same key all
      // receive the value.
      const ValueMap::Entry* entry = FindEntry(map, row.key, at.settings());
      // Comes before the test for kNoDecode, so that a known key which isn't decoded stays out of
      // the remainder.
      if (entry != nullptr) unused.Erase(entry->first);
      if (row.flags & kNoDecode) continue;
      // In YAML, a key left without its list empties the default one.
      if (entry != nullptr && entry->second.IsNull() && !at.strict() && !at.lenient() &&
          row.operations->encode(base + row.offset).IsList()) {
        // The member's present value was encoded only to learn whether the field is a list.
        problems.Note(row.operations->decode(ValueList(), base + row.offset, at));
      }
      if (entry == nullptr || (entry->second.IsNull() && !(row.flags & kDecodeNull))) {
        // A required key that is absent is always unset, but one that is present and null counts
        // only in strict mode.
        if ((row.flags & kRequired) && (entry == nullptr || at.strict())) unset.push_back(row.key);
        continue;
      }
      const Status status =
          row.operations->decode(entry->second, base + row.offset, at.Field(row.key));
      if (!(row.flags & kIgnoreError)) problems.Note(status);
    }
  }
  // Has entries only if `remain_offset_` is set, which makes the dereference inside valid.
  for (auto& [key, value] : unused) {
    reinterpret_cast<ValueMap*>(base + *remain_offset_)->Set(key, std::move(value));
  }
  if (!unset.empty()) {
    // Sorted so that the message doesn't depend on the order of the rows.
    std::sort(unset.begin(), unset.end());
    problems.Note(Fail("'{}' has unset fields: {}", at, Join(unset, ", ")));
  }
  return problems.Finish();
}

Value RecordTable::Encode(const void* record) const {
  const char* const base = static_cast<const char*>(record);
  ValueMap map;
  for (const Row& row : rows_) {
    if (row.flags & kNoEncode) continue;
    Value value = row.operations->encode(base + row.offset);
    if ((row.flags & kOmitNull) && value.IsNull()) continue;
    if ((row.flags & kOmitEmpty) && IsEmpty(value)) continue;
    map.Set(row.key, std::move(value));
  }
  if (remain_offset_) {
    for (const auto& [key, value] : *reinterpret_cast<const ValueMap*>(base + *remain_offset_)) {
      // A field of the record wins over a remainder entry with the same key. A field left out
      // above doesn't block such an entry.
      if (!map.Contains(key)) map.Set(key, value);
    }
  }
  return map;
}

std::string RecordTable::Text(std::string_view name, const void* record) const {
  std::string text;
  for (const Row& row : rows_) {
    const void* member = static_cast<const char*>(record) + row.offset;
    // A secret's own text is never produced, only the stars.
    const std::string shown = row.flags & kSecret ? "***" : row.operations->text(member);
    internal::AppendItem(text, fmt::format("{}: {}", row.key, shown));
  }
  return fmt::format("{}({})", name, text);
}

}  // namespace kestrune
