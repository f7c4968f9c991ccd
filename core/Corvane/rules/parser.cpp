/*
 * Splits a rule line at its commas and builds the rule through one table, which gives each keyword
 * its type, its builder and the way its fields are laid out. ParseRulePayload only splits and
 * reports no errors. An unknown keyword or an empty payload comes to light in ParseNestedRule,
 * which ParseRule enters at depth 0. The depth and the scope travel to the builder inside a
 * RuleSource.
 */
#include "core/Corvane/rules/parser.h"

#include "base/text.h"
#include "core/Corvane/rules/base_rule.h"

namespace kestrune::rules {
namespace {

using enum RuleType;

enum class Shape {
  kPlain,       // payload, target, parameters
  kWithCommas,  // a payload that may hold commas, and the target
  kTargetOnly,
};

struct Row {
  std::string_view keyword;
  RuleType type;
  Result<RulePtr> (*build)(const RuleSource&);
  Shape shape = Shape::kPlain;
  std::optional<RuleType> with_src;  // what the parameter "src" makes of it
};

constexpr Row kRuleTypes[] = {
    {"DOMAIN", kDomain, NewDomainRule},
    {"DOMAIN-SUFFIX", kDomainSuffix, NewDomainRule},
    {"DOMAIN-KEYWORD", kDomainKeyword, NewDomainRule},
    {"DOMAIN-REGEX", kDomainRegex, NewDomainRule, Shape::kWithCommas},
    {"DOMAIN-WILDCARD", kDomainWildcard, NewDomainRule},
    {"GEOSITE", kGeoSite, NewGEOSITE},
    {"GEOIP", kGeoIP, NewGEOIP, Shape::kPlain, kSrcGeoIP},
    {"SRC-GEOIP", kSrcGeoIP, NewGEOIP},
    {"IP-ASN", kIPASN, NewIPASN, Shape::kPlain, kSrcIPASN},
    {"SRC-IP-ASN", kSrcIPASN, NewIPASN},
    {"IP-CIDR", kIPCIDR, NewIPCIDR, Shape::kPlain, kSrcIPCIDR},
    {"IP-CIDR6", kIPCIDR, NewIPCIDR, Shape::kPlain, kSrcIPCIDR},
    {"SRC-IP-CIDR", kSrcIPCIDR, NewIPCIDR},
    {"IP-SUFFIX", kIPSuffix, NewIPSuffix, Shape::kPlain, kSrcIPSuffix},
    {"SRC-IP-SUFFIX", kSrcIPSuffix, NewIPSuffix},
    {"SRC-PORT", kSrcPort, NewPort},
    {"DST-PORT", kDstPort, NewPort},
    {"IN-PORT", kInPort, NewPort},
    {"DSCP", kDSCP, NewDSCP},
    {"UID", kUid, NewUid},
    {"IN-TYPE", kInType, NewInType},
    {"IN-USER", kInUser, NewLabelRule},
    {"IN-NAME", kInName, NewLabelRule},
    {"REMATCH-NAME", kRematchName, NewLabelRule},
    {"PROCESS-NAME", kProcessName, NewProcessRule},
    {"PROCESS-PATH", kProcessPath, NewProcessRule},
    {"PROCESS-NAME-REGEX", kProcessNameRegex, NewProcessRule, Shape::kWithCommas},
    {"PROCESS-PATH-REGEX", kProcessPathRegex, NewProcessRule, Shape::kWithCommas},
    {"PROCESS-NAME-WILDCARD", kProcessNameWildcard, NewProcessRule},
    {"PROCESS-PATH-WILDCARD", kProcessPathWildcard, NewProcessRule},
    {"NETWORK", kNetwork, NewNetworkType},
    {"RULE-SET", kRuleSet, NewRuleSet},
    {"AND", kAnd, NewLogicRule, Shape::kWithCommas},
    {"OR", kOr, NewLogicRule, Shape::kWithCommas},
    {"NOT", kNot, NewLogicRule, Shape::kWithCommas},
    {"SUB-RULE", kSubRules, NewSubRule, Shape::kWithCommas},
    {"MATCH", kMatch, NewMatch, Shape::kTargetOnly},
};

const Row* FindRow(std::string_view keyword) {
  for (const Row& row : kRuleTypes) {
    if (row.keyword == keyword) return &row;
  }
  return nullptr;
}

}  // namespace

// "domain, example.com, DIRECT" gives type "DOMAIN", payload "example.com" and target "DIRECT".
// The target stays empty if the line has too few parts.
RuleLine ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string_view> all = Split(line, ",");
  for (std::string_view& part : all) part = Trim(part, " ");
  RuleLine parsed{ToUpper(all.front())};

  std::span<const std::string_view> parts = std::span(all).subspan(1);
  // From here on there is at least one part, which front() and back() below rely on.
  if (parts.empty()) return parsed;
  const Row* row = FindRow(parsed.type);
  // An unknown keyword is split as a plain one, so that ParseNestedRule can still name it in its
  // error.
  switch (row != nullptr ? row->shape : Shape::kPlain) {
    case Shape::kTargetOnly:
      parsed.target = parts.front();
      break;
    case Shape::kWithCommas:
      if (need_target) parsed.target = parts.back();
      // `need_target` counts as 0 or 1 here, so the last part is left out just when it is the
      // target. "AND,((NETWORK,udp),(DST-PORT,443)),DIRECT" gets its payload back as
      // "((NETWORK,udp),(DST-PORT,443))". The parts were trimmed before, so spaces next to commas
      // do not come back.
      parsed.payload = Join(parts.first(parts.size() - need_target), ",");
      break;
    case Shape::kPlain:
      parsed.payload = parts.front();
      parts = parts.subspan(1);
      if (need_target && !parts.empty()) {
        parsed.target = parts.front();
        parts = parts.subspan(1);
      }
      parsed.params = {parts.begin(), parts.end()};
      break;
  }
  return parsed;
}

Result<RulePtr> ParseNestedRule(const RuleLine& line, const RuleScope& scope, int depth) {
  const Row* row = FindRow(line.type);
  if (row == nullptr) return Fail("unsupported rule type: {}", line.type);
  // A kTargetOnly line never gets a payload from ParseRulePayload, so an empty one is no error
  // there.
  if (line.payload.empty() && row->shape != Shape::kTargetOnly) {
    return Fail("missing subsequent parameters: {}", line.type);
  }
  RuleSource source{row->type, line, scope, depth};
  // Both types share a builder, which learns from source.type which of them to make; line.type
  // keeps the keyword as written.
  if (row->with_src && source.HasParam("src")) source.type = *row->with_src;
  return row->build(source);
}

Result<RulePtr> ParseRule(const RuleLine& line, const RuleScope& scope) {
  return ParseNestedRule(line, scope, 0);
}

std::string_view WithoutFinalDot(std::string_view name) {
  if (!name.ends_with('.')) return name;
  const std::string_view rest = name.substr(0, name.size() - 1);
  // Without another dot, rfind gives npos, and adding 1 wraps to 0, so the whole of `rest` is the
  // last label. "+." thus has the last label "+" and stays whole, and so does "a..", whose last
  // label is empty.
  const std::string_view last = rest.substr(rest.rfind('.') + 1);
  return last.empty() || last == "+" || last == "*" ? name : rest;
}

}  // namespace kestrune::rules
