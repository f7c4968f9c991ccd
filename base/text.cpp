#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrune {
namespace {

constexpr size_t kNone = std::string_view::npos;

Failure ParseFailure(std::string_view text, ErrorCode code) {
  return Fail("parsing {}: {}", Quote(text), Error(code));
}

int TakeBasePrefix(std::string_view& digits) {
  if (digits.size() < 2 || digits[0] != '0') return 10;
  const char marker = ToLower(digits[1]);
  const bool marked = marker == 'x' || marker == 'o' || marker == 'b';
  digits.remove_prefix(marked ? 2 : 1);
  return marker == 'x' ? 16 : marker == 'b' ? 2 : 8;
}

CutText CutAt(std::string_view text, size_t at, size_t length) {
  if (at == kNone) return {text, {}, false};
  return {text.substr(0, at), text.substr(at + length), true};
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLower(c);
  return lower;
}

std::string ToUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = ToUpper(c);
  return upper;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ToLower(x) == ToLower(y); });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text, std::string_view characters) {
  return TrimLeft(TrimRight(text, characters), characters);
}

std::string_view TrimLeft(std::string_view text, std::string_view characters) {
  return text.substr(std::min(text.find_first_not_of(characters), text.size()));
}

std::string_view TrimRight(std::string_view text, std::string_view characters) {
  const size_t last = text.find_last_not_of(characters);
  return text.substr(0, last == kNone ? 0 : last + 1);
}

std::string_view TrimPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view TrimSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

CutText Cut(std::string_view text, std::string_view separator) {
  return CutAt(text, text.find(separator), separator.size());
}

CutText CutLast(std::string_view text, std::string_view separator) {
  return CutAt(text, text.rfind(separator), separator.size());
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator,
                                    size_t max_pieces) {
  std::vector<std::string_view> pieces;
  while (!separator.empty() && pieces.size() + 1 < max_pieces) {
    const CutText cut = Cut(text, separator);
    if (!cut.found) break;
    pieces.push_back(cut.before);
    text = cut.after;
  }
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> Fields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> fields;
  while (!(text = TrimLeft(text, separators)).empty()) {
    fields.push_back(text.substr(0, text.find_first_of(separators)));
    text.remove_prefix(fields.back().size());
  }
  return fields;
}

std::vector<std::string> ToStrings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return Join(Split(text, from), to);
}

template <std::integral T>
Result<T> ParseInt(std::string_view text, int base) {
  std::string_view digits = text;
  const bool negative = std::is_signed_v<T> && digits.starts_with('-');
  if (negative || (std::is_signed_v<T> && digits.starts_with('+'))) digits.remove_prefix(1);
  if (base == 0) base = TakeBasePrefix(digits);

  uint64_t magnitude = 0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
  if (error == std::errc::invalid_argument || stop != end) return ParseFailure(text, kErrSyntax);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + negative;
  if (error != std::errc() || magnitude > limit) return ParseFailure(text, kErrRange);
  return static_cast<T>(negative ? 0 - magnitude : magnitude);
}

template Result<signed char> ParseInt(std::string_view, int);
template Result<unsigned char> ParseInt(std::string_view, int);
template Result<short> ParseInt(std::string_view, int);
template Result<unsigned short> ParseInt(std::string_view, int);
template Result<int> ParseInt(std::string_view, int);
template Result<unsigned> ParseInt(std::string_view, int);
template Result<long> ParseInt(std::string_view, int);
template Result<unsigned long> ParseInt(std::string_view, int);
template Result<long long> ParseInt(std::string_view, int);
template Result<unsigned long long> ParseInt(std::string_view, int);

Result<double> ParseDouble(std::string_view text) {
  const std::string_view number = text.starts_with("+-") ? text : TrimPrefix(text, "+");
  double value = 0;
  const char* const end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  if (error == std::errc::invalid_argument || stop != end) return ParseFailure(text, kErrSyntax);
  if (error != std::errc()) return ParseFailure(text, kErrRange);
  return value;
}

Result<bool> ParseBool(std::string_view text) {
  for (const char* yes : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (text == no) return false;
  }
  return ParseFailure(text, kErrSyntax);
}

std::string Quote(std::string_view text) {
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "\"\\abfnrtv";
  std::string quoted = "\"";
  while (!text.empty()) {
    const char first = text.front();
    const std::optional<char32_t> code_point = TakeCodePoint(text);
    if (const size_t at = kEscaped.find(first); at != kNone) {
      quoted += {'\\', kLetters[at]};
    } else if (!code_point || IsControl(first)) {
      quoted += fmt::format("\\x{:02x}", static_cast<uint8_t>(first));
    } else if (*code_point >= 0x80 && *code_point < 0xa0) {
      // The controls beyond ASCII, which a terminal may take for the start of a command.
      quoted += fmt::format("\\u{:04x}", static_cast<uint32_t>(*code_point));
    } else {
      AppendUtf8(quoted, *code_point);
    }
  }
  return quoted += '"';
}

std::optional<char32_t> TakeCodePoint(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<uint8_t>(text.front());
  text.remove_prefix(1);
  if (lead < 0x80) return lead;
  if (lead < 0xc0 || lead >= 0xf8) return std::nullopt;

  const size_t following = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
  if (text.size() < following) return std::nullopt;
  char32_t value = lead & (0x3f >> following);
  for (const char c : text.substr(0, following)) {
    if ((c & 0xc0) != 0x80) return std::nullopt;
    value = value << 6 | (c & 0x3f);
  }
  constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[following] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  text.remove_prefix(following);
  return value;
}

void AppendUtf8(std::string& text, char32_t value) {
  if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) value = kReplacementCharacter;
  const int following = value < 0x80 ? 0 : value < 0x800 ? 1 : value < 0x10000 ? 2 : 3;
  constexpr uint8_t kLeads[] = {0, 0xc0, 0xe0, 0xf0};
  text += static_cast<char>(kLeads[following] | value >> (6 * following));
  for (int i = following; i-- > 0;) text += static_cast<char>(0x80 | (value >> (6 * i) & 0x3f));
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    if (!TakeCodePoint(text)) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) AppendUtf8(valid, TakeCodePoint(text).value_or(kReplacementCharacter));
  return valid;
}

}  // namespace kestrune
