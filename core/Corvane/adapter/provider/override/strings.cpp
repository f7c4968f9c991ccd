#include "core/Corvane/adapter/provider/override/strings.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace kestrune::provider::expr {
namespace {

bool IsWhiteSpace(char32_t c) {
  constexpr std::u32string_view kOthers = U" \u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000";
  return (c >= '\t' && c <= '\r') || (c >= 0x2000 && c <= 0x200a) ||
         kOthers.find(c) != kOthers.npos;
}

// The name that a reference has, which is taken off the text behind its dollar sign.
std::string_view TakeGroupName(std::string_view& text) {
  const size_t start = text.starts_with('{') ? 1 : 0;
  size_t end = start;
  while (end < text.size() && (IsLetterOrDigit(text[end]) || text[end] == '_')) ++end;
  if (end == start || (start == 1 && text.substr(end, 1) != "}")) return {};
  const std::string_view name = text.substr(start, end - start);
  text.remove_prefix(end + start);
  return name;
}

Status Expand(std::string& out, std::string_view replacement, const Regex& pattern,
              const RegexMatch& match, Budget& budget) {
  TRY(budget.Spend(1, replacement.size()));
  for (CutText cut; (cut = Cut(replacement, "$")).found;) {
    out += cut.before;
    replacement = cut.after;
    const std::string_view name = TakeGroupName(replacement);
    if (name.empty()) {
      out += '$';
      replacement = TrimPrefix(replacement, "$");
      continue;
    }
    const Result<size_t> number = ParseInt<size_t>(name);
    const size_t group = number ? *number : pattern.GroupNumber(name).value_or(SIZE_MAX);
    if (group >= match.size()) continue;
    TRY(budget.Spend(1, match[group].size()));
    out += match[group];
  }
  out += replacement;
  return {};
}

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

std::string_view TrimUnicode(std::string_view text) {
  size_t first = text.size(), end = text.size();
  for (std::string_view rest = text; !rest.empty();) {
    const size_t at = text.size() - rest.size();
    if (IsWhiteSpace(TakeCodePoint(rest).value_or(kReplacementCharacter))) continue;
    first = std::min(first, at);
    end = text.size() - rest.size();
  }
  return text.substr(first, end - first);
}

// PCRE2 has Unicode's tables, and its replacements can change case.
std::string ChangeCase(std::string_view text, Case wanted) {
  if (IsAscii(text)) return wanted == Case::kUpper ? ToUpper(text) : ToLower(text);
  const auto bytes = [](const char* from) { return reinterpret_cast<PCRE2_SPTR>(from); };
  static const pcre2_code* const kEverything = [&] {
    int problem = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(bytes(".+"), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_DOTALL,
                         &problem, &offset, nullptr);
  }();
  const std::string valid = ToValidUtf8(text);
  std::string changed(2 * valid.size(), '\0');  // no character grows by more than half
  PCRE2_SIZE size = changed.size();
  const int count = pcre2_substitute(
      kEverything, bytes(valid.data()), valid.size(), 0, PCRE2_SUBSTITUTE_EXTENDED, nullptr,
      nullptr, bytes(wanted == Case::kUpper ? "\\U$0" : "\\L$0"), PCRE2_ZERO_TERMINATED,
      reinterpret_cast<PCRE2_UCHAR*>(changed.data()), &size);
  if (count < 0) throw std::bad_alloc();
  changed.resize(size);
  return MendCases(valid, changed, wanted);
}

Result<std::string> Substitute(std::string_view text, const Regex& pattern,
                               std::string_view replacement, Budget& budget) {
  std::string out;
  std::optional<size_t> copied;
  for (size_t from = 0; from <= text.size();) {
    // Whatever it finds, a search may read on to the end of the text, and so each pays for that.
    TRY(budget.Spend(text.size() - from + 1, pattern.WorkPerByte()));
    const std::optional<RegexMatch> match = pattern.Find(text, from);
    if (!match) break;
    const size_t start = (*match)[0].data() - text.data(), end = start + (*match)[0].size();
    from = end;
    if (start == end) {
      // Step over one whole character, or the same empty match would come again. A byte that is
      // not UTF-8 is a character of its own, as split("") cuts it.
      std::string_view rest = text.substr(start);
      TakeCodePoint(rest);
      from = std::max(start + 1, text.size() - rest.size());
      if (start == copied) continue;
    }
    out += text.substr(0, start).substr(copied.value_or(0));
    TRY(Expand(out, replacement, pattern, *match, budget));
    copied = end;
  }
  return out.append(text.substr(copied.value_or(0)));
}

std::optional<Value> ReadNumber(std::string_view text) {
  const int base = StartsWithIgnoreCase(text, "0x") ? 16 : text.starts_with("0o") ? 8 : 10;
  if (const Result<int64_t> integer = ParseInt<int64_t>(text.substr(base == 10 ? 0 : 2), base)) {
    return *integer;
  }
  static const Regex& syntax = *new Regex(Regex::MustCompile(
      ReplaceAll(
          ReplaceAll(
              R"(^[+-]?((#\.?(#)?|\.#)(e[+-]?#)?|0x(@\.?(@)?|\.@)p[+-]?#|inf|infinity|nan)$)", "#",
              "[0-9](_?[0-9])*"),
          "@", "[0-9a-f](_?[0-9a-f])*"),
      {.ignore_case = true}));
  if (!syntax.Search(text)) return std::nullopt;
  const double number = std::strtod(ReplaceAll(text, "_", "").c_str(), nullptr);
  if (std::isinf(number) && !Contains(ToLower(text), "inf")) return std::nullopt;
  return number;
}

}  // namespace kestrune::provider::expr
