#include "base/unicode_case.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>
#include <optional>

#include "base/text.h"

namespace kestrune {
namespace {

// PCRE2 upper-cases a letter by taking the other letter of its case, which for these is another
// small one (μ gives the micro sign, ι a combining mark), for a title-case one its small letter,
// and for ß the capital ẞ, whose small letter ß is but which Unicode makes the capital of none;
// the dotless ı and the combining iota have no other. So they get Unicode's upper case here, or
// stay as they are where Unicode gives none.
constexpr std::pair<char32_t, char32_t> kUpperCases[] = {
    {0xb5, 0x39c},    {0xdf, 0xdf},     {0x131, 0x49},    {0x17f, 0x53},    {0x1c5, 0x1c4},
    {0x1c8, 0x1c7},   {0x1cb, 0x1ca},   {0x1f2, 0x1f1},   {0x345, 0x399},   {0x3b9, 0x399},
    {0x3bc, 0x39c},   {0x3c2, 0x3a3},   {0x3d0, 0x392},   {0x3d1, 0x398},   {0x3d5, 0x3a6},
    {0x3d6, 0x3a0},   {0x3f0, 0x39a},   {0x3f1, 0x3a1},   {0x3f5, 0x395},   {0x1c80, 0x412},
    {0x1c81, 0x414},  {0x1c82, 0x41e},  {0x1c83, 0x421},  {0x1c84, 0x422},  {0x1c85, 0x422},
    {0x1c86, 0x42a},  {0x1c87, 0x462},  {0x1c88, 0xa64a}, {0x1e9b, 0x1e60}, {0x1f88, 0x1f88},
    {0x1f89, 0x1f89}, {0x1f8a, 0x1f8a}, {0x1f8b, 0x1f8b}, {0x1f8c, 0x1f8c}, {0x1f8d, 0x1f8d},
    {0x1f8e, 0x1f8e}, {0x1f8f, 0x1f8f}, {0x1f98, 0x1f98}, {0x1f99, 0x1f99}, {0x1f9a, 0x1f9a},
    {0x1f9b, 0x1f9b}, {0x1f9c, 0x1f9c}, {0x1f9d, 0x1f9d}, {0x1f9e, 0x1f9e}, {0x1f9f, 0x1f9f},
    {0x1fa8, 0x1fa8}, {0x1fa9, 0x1fa9}, {0x1faa, 0x1faa}, {0x1fab, 0x1fab}, {0x1fac, 0x1fac},
    {0x1fad, 0x1fad}, {0x1fae, 0x1fae}, {0x1faf, 0x1faf}, {0x1fbc, 0x1fbc}, {0x1fbe, 0x399},
    {0x1fcc, 0x1fcc}, {0x1ffc, 0x1ffc}, {0xa64b, 0xa64a},
};
static_assert(std::is_sorted(std::begin(kUpperCases), std::end(kUpperCases)));

// Nor does it change the case of what is not a letter, though Unicode gives the Roman numerals and
// the circled letters a capital and a small form: the first of each, and how many there are.
struct CasedSymbols {
  char32_t capital, small, count;
};
constexpr CasedSymbols kCasedSymbols[] = {{0x2160, 0x2170, 16}, {0x24b6, 0x24d0, 26}};

// Unicode's case of `c` where PCRE2 gives another.
std::optional<char32_t> Mended(char32_t c, Case wanted) {
  for (const auto& [capital, small, count] : kCasedSymbols) {
    const char32_t from = wanted == Case::kUpper ? small : capital;
    if (c >= from && c < from + count) return (wanted == Case::kUpper ? capital : small) + c - from;
  }
  // The dotted İ, which it keeps, has the small i, as one character takes the place of one.
  if (wanted == Case::kLower) return c == 0x130 ? std::optional<char32_t>('i') : std::nullopt;
  const auto* mend = std::lower_bound(std::begin(kUpperCases), std::end(kUpperCases), c,
                                      [](const auto& row, char32_t c) { return row.first < c; });
  if (mend == std::end(kUpperCases) || mend->first != c) return std::nullopt;
  return mend->second;
}

// `changed` holds one character for each of `text`'s.
std::string MendCases(std::string_view text, std::string_view changed, Case wanted) {
  std::string mended;
  while (!text.empty()) {
    const char32_t original = TakeCodePoint(text).value_or(kReplacementCharacter);
    const std::string_view rest = changed;
    TakeCodePoint(changed);
    if (const std::optional<char32_t> mend = Mended(original, wanted)) {
      AppendUtf8(mended, *mend);
    } else {
      mended += rest.substr(0, rest.size() - changed.size());
    }
  }
  return mended;
}

}  // namespace

// PCRE2 has Unicode's tables, and its replacements can change case. What is not UTF-8 it leaves
// out of its matches, and so as it was.
std::string ChangeCase(std::string_view text, Case wanted) {
  if (IsAscii(text)) return wanted == Case::kUpper ? ToUpper(text) : ToLower(text);
  const auto bytes = [](const char* from) { return reinterpret_cast<PCRE2_SPTR>(from); };
  static const pcre2_code* const kEverything = [&] {
    int problem = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(bytes(".+"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOTALL | PCRE2_MATCH_INVALID_UTF, &problem,
                         &offset, nullptr);
  }();
  std::string changed(2 * text.size(), '\0');  // no character grows by more than half
  PCRE2_SIZE size = changed.size();
  const int count =
      pcre2_substitute(kEverything, bytes(text.data()), text.size(), 0,
                       PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED, nullptr, nullptr,
                       bytes(wanted == Case::kUpper ? "\\U$0" : "\\L$0"), PCRE2_ZERO_TERMINATED,
                       reinterpret_cast<PCRE2_UCHAR*>(changed.data()), &size);
  if (count < 0) throw std::bad_alloc();
  changed.resize(size);
  return MendCases(text, changed, wanted);
}

std::string ToUnicodeLower(std::string_view text) {
  std::string lower(text);
  for (size_t i = 0; i < lower.size(); ++i) {
    if (static_cast<unsigned char>(lower[i]) >= 0x80) {
      lower.resize(i);
      return lower += ChangeCase(text.substr(i), Case::kLower);
    }
    lower[i] = ToLower(lower[i]);
  }
  return lower;
}

}  // namespace kestrune
