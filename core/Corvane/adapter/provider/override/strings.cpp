/*
 * Does the text work behind the expression functions: trimming, regex substitution and number
 * reading. Substitute walks the text match by match and hands each match to Expand, which lets
 * TakeGroupName cut the references off the template. Substitute and Expand spend from one shared
 * Budget before the work that it pays for, so a spend that fails ends the call with an error and
 * no partial text.
 */
#include "core/Corvane/adapter/provider/override/strings.h"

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
  // No name, or a brace that is not closed: the text stays as it was, and the caller writes the
  // dollar sign out.
  if (end == start || (start == 1 && text.substr(end, 1) != "}")) return {};
  const std::string_view name = text.substr(start, end - start);
  // In "{12}x" start is 1 and end is 3, so 4 characters go, both braces among them. In "12-" it is
  // 0 + 2.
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
      // For "$$" the second sign is dropped here; before anything else that is no name, the one
      // sign stays.
      out += '$';
      replacement = TrimPrefix(replacement, "$");
      continue;
    }
    const Result<size_t> number = ParseInt<size_t>(name);
    // A name that is neither a number nor a known group becomes SIZE_MAX, which the next check
    // skips, so it adds nothing.
    const size_t group = number ? *number : pattern.GroupNumber(name).value_or(SIZE_MAX);
    if (group >= match.size()) continue;
    TRY(budget.Spend(1, match[group].size()));
    out += match[group];
  }
  out += replacement;
  return {};
}

}  // namespace

std::string_view TrimUnicode(std::string_view text) {
  // Both start at the end, so that text of white space alone gives an empty view. For " a b " they
  // finish as 1 and 4.
  size_t first = text.size(), end = text.size();
  for (std::string_view rest = text; !rest.empty();) {
    const size_t at = text.size() - rest.size();
    if (IsWhiteSpace(TakeCodePoint(rest).value_or(kReplacementCharacter))) continue;
    first = std::min(first, at);
    end = text.size() - rest.size();
  }
  return text.substr(first, end - first);
}

Result<std::string> Substitute(std::string_view text, const Regex& pattern,
                               std::string_view replacement, Budget& budget) {
  std::string out;
  std::optional<size_t> copied;
  // The end itself is searched too, since an empty match may stand there.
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
      // An empty match right behind the last one is not replaced: "x*" by "-" turns "axb" into
      // "-a-b-". `copied` is empty at first, so that a match at 0 still counts.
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
  // In the pattern "#" stands for a run of decimal digits and "@" for one of hex digits, with
  // single underscores between digits. A hex float needs its exponent: "0x1.8p1" is 3.
  static const Regex& syntax = *new Regex(Regex::MustCompile(
      ReplaceAll(
          ReplaceAll(
              R"(^[+-]?((#\.?(#)?|\.#)(e[+-]?#)?|0x(@\.?(@)?|\.@)p[+-]?#|inf|infinity|nan)$)", "#",
              "[0-9](_?[0-9])*"),
          "@", "[0-9a-f](_?[0-9a-f])*"),
      {.ignore_case = true}));
  if (!syntax.Search(text)) return std::nullopt;
  const double number = std::strtod(ReplaceAll(text, "_", "").c_str(), nullptr);
  // A finite number too large for a double, such as "1e999", comes back as infinity and is
  // refused; only a spelled-out infinity may be one.
  if (std::isinf(number) && !Contains(ToLower(text), "inf")) return std::nullopt;
  return number;
}

}  // namespace kestrune::provider::expr
