#include "base/scalar_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace kestrune {
namespace {

bool TakeSign(std::string_view& text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  return negative;
}

int TakeBasePrefix(std::string_view& text) {
  if (text.size() < 3 || text[0] != '0') return 0;
  const char letter = static_cast<char>(text[1] | 0x20);
  const int base = letter == 'x' ? 16 : letter == 'o' ? 8 : letter == 'b' ? 2 : 0;
  if (base != 0) text.remove_prefix(text[2] == '_' ? 3 : 2);
  return base;
}

std::optional<std::string> BareDigits(std::string_view text) {
  if (text.empty() || text.find_first_of("_-") == 0 || text.ends_with('_') ||
      text.find("__") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string digits(text);
  std::erase(digits, '_');
  return digits;
}

template <typename Number, typename Notation>
bool ParseWhole(const std::string& digits, Number& number, Notation notation) {
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, number, notation);
  return error == std::errc() && stop == end;
}

constexpr char32_t kNotUtf8 = 0xffffffff;

bool IsPrintable(char32_t code) {
  if (code < 0xa0) return code >= 0x20 && code < 0x7f;
  return code != 0x2028 && code != 0x2029 && code != 0xfeff && code != 0xfffe && code != 0xffff &&
         code != kNotUtf8;
}

}  // namespace

std::optional<Value> ParseIntegerLiteral(std::string_view text) {
  const bool negative = TakeSign(text);
  int base = TakeBasePrefix(text);
  if (base == 0) base = text.starts_with('0') ? 8 : 10;
  const auto digits = BareDigits(text);
  uint64_t magnitude = 0;
  if (!digits || !ParseWhole(*digits, magnitude, base)) return std::nullopt;
  if (!negative) return Value(magnitude);
  if (magnitude > uint64_t{1} << 63) return std::nullopt;
  return Value(static_cast<int64_t>(0 - magnitude));
}

std::optional<double> ParseFloatLiteral(std::string_view text) {
  const bool negative = TakeSign(text);
  const int base = TakeBasePrefix(text);
  const auto digits = BareDigits(text);
  const auto notation = base == 16 ? std::chars_format::hex : std::chars_format::general;
  double number = 0;
  if ((base != 0 && base != 16) || !digits || !ParseWhole(*digits, number, notation)) {
    return std::nullopt;
  }
  return negative ? -number : number;
}

bool IsPrintableLine(std::string_view text) {
  while (!text.empty()) {
    if (!IsPrintable(TakeCodePoint(text).value_or(kNotUtf8))) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // Most text is printable ASCII, which goes as it stands, a run at a time.
    const auto escaped = std::find_if(text.begin(), text.end(), [](char c) {
      return c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
    });
    out.append(text.begin(), escaped);
    text.remove_prefix(escaped - text.begin());
    if (text.empty()) break;
    const char* start = text.data();
    const char32_t code = TakeCodePoint(text).value_or(kNotUtf8);
    if (code == '"' || code == '\\') {
      out += {'\\', *start};
    } else if (IsPrintable(code)) {
      out.append(start, text.data());
    } else if (code == '\n' || code == '\r' || code == '\t') {
      out += code == '\n' ? "\\n" : code == '\r' ? "\\r" : "\\t";
    } else {
      out += fmt::format("\\u{:04x}", code == kNotUtf8 ? 0xfffd : uint32_t{code});
    }
  }
  out += '"';
}

}  // namespace kestrune
