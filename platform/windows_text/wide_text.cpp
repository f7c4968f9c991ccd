#include "platform/windows_text/wide_text.h"

#include "base/text.h"

namespace kestrune::platform {

std::optional<std::string> StrictUtf8(std::u16string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    char32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(utf8, code_point);
  }
  return utf8;
}

std::u16string Utf16(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  while (!text.empty()) {
    const char32_t code_point = TakeCodePoint(text).value_or(0xFFFD);
    if (code_point < 0x10000) {
      wide.push_back(static_cast<char16_t>(code_point));
    } else {
      wide.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
    }
  }
  return wide;
}

std::vector<std::string> ArgumentsAsUtf8(const std::vector<std::u16string>& arguments) {
  std::vector<std::string> converted;
  for (const std::u16string& argument : arguments) {
    converted.push_back(StrictUtf8(argument).value_or(""));
  }
  return converted;
}

// Backslashes count only before a quote, where each of them must be doubled.
std::u16string QuotedArgument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (const char16_t unit : argument) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(unit == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    quoted.push_back(unit);
  }
  quoted.append(2 * backslashes, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

}  // namespace kestrune::platform
