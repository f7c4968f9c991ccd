/*
 * Decides how values look and compare in the expression language: type tags, texts, equality,
 * containment and order. SortedEntries puts a mapping's entries in key order, and both WriteYaml
 * and Members walk that, so results do not hang on how the mapping stores them. Containment goes
 * down through Matches, which accepts a member that is equal or that in turn includes the wanted
 * one.
 */
#include "core/Corvane/adapter/provider/override/values.h"

#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"

namespace kestrune::provider::expr {
namespace {

// The fewest digits that read back the same, with an exponent below 0.0001 and from a million on.
std::string FloatText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  if (std::abs(number) < 1e6) return fmt::format("{}", number);
  // Adds one digit at a time until the text reads back as the same number: 1000000 gives "1e+06"
  // and 1234567 gives "1.234567e+06". Sixteen digits behind the point make 17 in all, which is
  // enough for every double, so the loop ends there.
  for (int digits = 0;; ++digits) {
    std::string text = fmt::format("{:.{}e}", number, digits);
    if (digits == 16 || ParseDouble(text) == number) return text;
  }
}

std::string ScalarYaml(const Value& value) {
  if (value.IsList()) return "[]";
  if (value.IsMap()) return "{}";
  if (value.IsString()) {
    const std::string yaml(TrimSuffix(ToYaml(value), "\n"));
    // A text that YAML would spread over several lines is written as a JSON string instead, which
    // stays on one line and needs no indentation.
    return Contains(yaml, '\n') ? ToJson(value) : yaml;
  }
  const double number = value.AsDouble();
  // PlainText would give "NaN" or "+Inf" here, and YAML has its own spellings for these floats.
  if (std::isnan(number)) return ".nan";
  if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
  return PlainText(value);
}

// The first line goes on from what `out` ends with; the others are indented.
void WriteYaml(const Value& value, size_t indent, std::string& out) {
  // Takes the scalars as well as the empty collections.
  if (value.size() == 0) {
    out += ScalarYaml(value);
    return;
  }
  bool first = true;
  const auto new_line = [&](size_t blanks) { out.append("\n").append(blanks, ' '); };
  for (const Value& item : value.AsList()) {
    if (!std::exchange(first, false)) new_line(indent);
    // The mark is appended before the call, so a nested list starts on the same line: [[1, 2]]
    // gives "- - 1" and then "  - 2".
    WriteYaml(item, indent + 2, out += "- ");
  }
  for (const ValueMap::Entry* entry : SortedEntries(value)) {
    if (!std::exchange(first, false)) new_line(indent);
    out += ScalarYaml(entry->first) + ":";
    // A nested collection that has members starts on a line of its own, four blanks deeper; a
    // scalar or an empty collection follows after one blank.
    entry->second.size() == 0 ? out.push_back(' ') : new_line(indent + 4);
    WriteYaml(entry->second, indent + 4, out);
  }
}

bool Matches(const Value& whole, const Value& part) {
  return Equal(whole, part) || Includes(whole, part);
}

}  // namespace

std::string_view TypeOf(const Value& value) {
  if (value.IsNull()) return "!!null";
  if (value.IsBool()) return "!!bool";
  if (value.IsInt()) return "!!int";
  if (value.IsFloat()) return "!!float";
  if (value.IsString()) return "!!str";
  return value.IsList() ? "!!seq" : "!!map";
}

int64_t Truncated(const Value& number) {
  const double real = number.AsDouble();
  // As a double INT64_MAX rounds up to 2^63, which int64_t cannot hold, so the cast is left out
  // from there on. Otherwise the fraction is cut towards zero: -2.9 gives -2.
  return real >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(real);
}

std::string PlainText(const Value& scalar) {
  if (scalar.IsString()) return scalar.AsString();
  return scalar.IsFloat() ? FloatText(scalar.AsDouble()) : ToJson(scalar);
}

std::string YamlText(const Value& value) {
  std::string text;
  WriteYaml(value, 0, text);
  return text;
}

// The pointers lead into `mapping`, so they last only as long as it lives unchanged.
std::vector<const ValueMap::Entry*> SortedEntries(const Value& mapping) {
  std::vector<const ValueMap::Entry*> entries;
  for (const ValueMap::Entry& entry : mapping.AsMap()) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

std::vector<const Value*> Members(const Value& collection) {
  std::vector<const Value*> members;
  for (const Value& item : collection.AsList()) members.push_back(&item);
  for (const ValueMap::Entry* entry : SortedEntries(collection)) members.push_back(&entry->second);
  return members;
}

bool Equal(const Value& a, const Value& b) {
  // Equal sizes keep std::equal within `b`, and make it enough to look up the keys of `a` in `b`.
  if (TypeOf(a) != TypeOf(b) || a.size() != b.size()) return false;
  if (a.IsNumber()) return a.AsDouble() == b.AsDouble();
  if (a.IsList())
    return std::equal(a.AsList().begin(), a.AsList().end(), b.AsList().begin(), Equal);
  if (!a.IsMap()) return a == b;
  return std::all_of(a.AsMap().begin(), a.AsMap().end(), [&](const ValueMap::Entry& entry) {
    return b.Contains(entry.first) && Equal(entry.second, b[entry.first]);
  });
}

// Every member of `part` needs a match, but two may share one: [1] includes [1, 1]. An empty list
// or mapping is included in any other of its kind. A number includes nothing, not even itself;
// Matches adds equality for members.
bool Includes(const Value& whole, const Value& part) {
  if (whole.IsString()) return part.IsString() && Contains(whole.AsString(), part.AsString());
  if (whole.IsMap()) {
    return part.IsMap() &&
           std::all_of(part.AsMap().begin(), part.AsMap().end(), [&](const auto& entry) {
             return whole.Contains(entry.first) && Matches(whole[entry.first], entry.second);
           });
  }
  const auto has = [&](const Value& wanted) {
    return std::any_of(whole.AsList().begin(), whole.AsList().end(),
                       [&](const Value& item) { return Matches(item, wanted); });
  };
  if (!whole.IsList()) return false;
  return part.IsList() ? std::all_of(part.AsList().begin(), part.AsList().end(), has) : has(part);
}

Result<int> Compare(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber())
    return (a.AsDouble() > b.AsDouble()) - (a.AsDouble() < b.AsDouble());
  // Only the sign of the result counts, not its size.
  if (a.IsString() && b.IsString()) return a.AsString().compare(b.AsString());
  return Fail("cannot compare {} and {}", a.IsNumber() ? "number" : TypeOf(a), TypeOf(b));
}

ValueList SplitText(std::string_view text, std::string_view separator) {
  ValueList pieces;
  if (!separator.empty()) {
    for (const std::string_view piece : Split(text, separator)) pieces.emplace_back(piece);
    return pieces;
  }
  while (!text.empty()) {
    const std::string_view before = text;
    TakeCodePoint(text);
    // What TakeCodePoint took off the front is the piece, with its bytes as they were. Empty text
    // gives no pieces.
    pieces.emplace_back(before.substr(0, before.size() - text.size()));
  }
  return pieces;
}

}  // namespace kestrune::provider::expr
