// Rules on the destination's name and on the program that connects. Case never counts, Unicode's
// (ToUnicodeLower), and a connection without such a name never matches.
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "core/Corvane/component/strmatcher/matcher.h"
#include "core/Corvane/rules/base_rule.h"

namespace kestrune::rules {
namespace {

using enum RuleType;

// "*" is any run of characters, and "?" is one.
bool FitsWildcard(std::string_view pattern, std::string_view text) {
  // On a mismatch the latest star takes one more character; earlier ones never need to.
  std::optional<std::pair<std::string_view, std::string_view>> after_star;
  while (!text.empty()) {
    if (pattern.starts_with('*')) {
      pattern.remove_prefix(1);
      after_star = {pattern, text};
    } else if (pattern.starts_with('?')) {
      pattern.remove_prefix(1);
      TakeCodePoint(text);
    } else if (pattern.starts_with(text.front())) {
      pattern.remove_prefix(1);
      text.remove_prefix(1);
    } else if (after_star) {
      TakeCodePoint(after_star->second);
      std::tie(pattern, text) = *after_star;
    } else {
      return false;
    }
  }
  return TrimLeft(pattern, "*").empty();
}

// A suffix written as a domain pattern: ".a.example" is every name below a.example, and
// "+.a.example" is a.example too, as the plain suffix is. Gives the plain suffix, and whether the
// name itself is left out.
std::pair<std::string_view, bool> SuffixPattern(std::string_view pattern) {
  if (pattern.starts_with("+.")) return {pattern.substr(2), false};
  if (pattern.starts_with('.')) return {pattern.substr(1), true};
  return {pattern, false};
}

// `name_of` takes the name from a connection.
template <typename NameOf>
Result<RuleCondition::Test> NameTest(const RuleSource& source, NameOf name_of) {
  const auto test_with = [name_of](auto fits) -> RuleCondition::Test {
    return [name_of, fits](Metadata& metadata, const RuleMatchHelper& helper) {
      const std::string& name = name_of(metadata, helper);
      return !name.empty() && fits(name);
    };
  };
  // A keyword's or an expression's final dot means something of its own.
  const bool named =
      source.type == kDomain || source.type == kDomainSuffix || source.type == kDomainWildcard;
  const std::string_view payload =
      named ? WithoutFinalDot(source.line.payload) : source.line.payload;
  const std::string pattern = ToUnicodeLower(payload);
  switch (source.type) {
    case kDomainSuffix: {
      const auto [suffix, below_only] = SuffixPattern(pattern);
      return test_with(
          [suffix = std::string(suffix), below_only = below_only](std::string_view name) {
            const std::string lower = ToUnicodeLower(name);
            return strmatcher::IsWithinDomain(lower, suffix) &&
                   !(below_only && lower.size() == suffix.size());
          });
    }
    case kDomainKeyword:
      return test_with(
          [pattern](std::string_view name) { return Contains(ToUnicodeLower(name), pattern); });
    case kDomainWildcard:
    case kProcessNameWildcard:
    case kProcessPathWildcard:
      return test_with(
          [pattern](std::string_view name) { return FitsWildcard(pattern, ToUnicodeLower(name)); });
    case kDomainRegex:
    case kProcessNameRegex:
    case kProcessPathRegex: {
      const auto regex =
          TRY(BacktrackingRegex::Compile(source.line.payload, {.ignore_case = true}));
      return test_with([regex](std::string_view name) { return regex.Search(name); });
    }
    default:
      return test_with([pattern](std::string_view name) {
        return IsAscii(name) ? EqualsIgnoreCase(name, pattern) : ToUnicodeLower(name) == pattern;
      });
  }
}

}  // namespace

Result<RulePtr> NewDomainRule(const RuleSource& source) {
  const auto host_of = [](Metadata& metadata, const RuleMatchHelper&) -> const std::string& {
    return metadata.RuleHost();
  };
  const std::string& payload = source.line.payload;
  RuleCondition condition;
  condition.test = TRY(NameTest(source, host_of));
  const std::string lower = ToUnicodeLower(payload);
  condition.payload = source.type == kDomainRegex ? payload : lower;
  if (source.type == kDomain) condition.sieve = Sieve::ForName(WithoutFinalDot(lower));
  if (source.type == kDomainSuffix)
    condition.sieve = Sieve::ForSuffix(SuffixPattern(WithoutFinalDot(lower)).first);
  if (source.type == kDomainKeyword) condition.sieve = Sieve::ForKeyword(lower);
  return NewRule(source, std::move(condition));
}

Result<RulePtr> NewProcessRule(const RuleSource& source) {
  const bool by_path = source.type == kProcessPath || source.type == kProcessPathRegex ||
                       source.type == kProcessPathWildcard;
  const auto program_of = [by_path](Metadata& metadata,
                                    const RuleMatchHelper& helper) -> const std::string& {
    if (helper.find_process) helper.find_process();
    return by_path ? metadata.process_path : metadata.process;
  };
  auto test = TRY(NameTest(source, program_of));
  return NewRule(source, {std::move(test), source.line.payload});
}

}  // namespace kestrune::rules
