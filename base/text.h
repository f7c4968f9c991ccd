// Everyday work on text. Case and white space are ASCII's; other bytes pass through unchanged.
// A string_view that comes back points into the argument.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsLetterOrDigit(char c) { return IsLetter(c) || IsDigit(c); }
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

constexpr bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
constexpr bool Contains(std::string_view text, char c) {
  return text.find(c) != std::string_view::npos;
}

inline constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Without any of `characters` at the ends.
std::string_view Trim(std::string_view text, std::string_view characters = kSpaces);
std::string_view TrimLeft(std::string_view text, std::string_view characters = kSpaces);
std::string_view TrimRight(std::string_view text, std::string_view characters = kSpaces);
// Without one `prefix` or `suffix`, if it is there.
std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

// Without the separator, `before` is the whole text.
struct CutText {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutText Cut(std::string_view text, std::string_view separator);
CutText CutLast(std::string_view text, std::string_view separator);

// Empty pieces are kept, so an empty text gives one. The last of `max_pieces` holds the rest.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator,
                                    size_t max_pieces = SIZE_MAX);
// The non-empty runs between any of `separators`.
std::vector<std::string_view> Fields(std::string_view text, std::string_view separators = kSpaces);
std::vector<std::string> ToStrings(const std::vector<std::string_view>& views);

template <typename Texts = std::initializer_list<std::string_view>>
std::string Join(const Texts& texts, std::string_view separator) {
  std::string joined;
  bool first = true;
  for (const auto& text : texts) {
    if (!std::exchange(first, false)) joined += separator;
    joined += text;
  }
  return joined;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

inline constexpr ErrorCode kErrSyntax{"invalid syntax"};
inline constexpr ErrorCode kErrRange{"value out of range"};

// The whole text as an integer; a signed type takes a sign. Base 0 goes by the prefix: "0x", "0o",
// "0b", or "0" for octal. Fails with `parsing "x": invalid syntax` or `...: value out of range`.
template <std::integral T = int>
Result<T> ParseInt(std::string_view text, int base = 10);
Result<double> ParseDouble(std::string_view text);
// "1", "t", "T", "true", "True", "TRUE" and their opposites.
Result<bool> ParseBool(std::string_view text);

// In double quotes, with quotes, backslashes, control characters and invalid UTF-8 escaped.
std::string Quote(std::string_view text);

inline constexpr char32_t kReplacementCharacter = 0xfffd;

// Takes one code point off the front. Gives nothing, and takes one byte, where it is not UTF-8.
std::optional<char32_t> TakeCodePoint(std::string_view& text);
// Surrogates and values beyond Unicode become the replacement character.
void AppendUtf8(std::string& text, char32_t code_point);
bool IsAscii(std::string_view text);
bool IsValidUtf8(std::string_view text);
// With a replacement character for each invalid byte.
std::string ToValidUtf8(std::string_view text);

}  // namespace kestrune
