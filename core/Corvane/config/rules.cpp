#include "core/Corvane/config/rules.h"

#include "base/text.h"
#include "core/Corvane/rules/parser.h"
#include "core/Corvane/rules/provider/provider.h"

namespace kestrune::config {
namespace {

Result<RulePtr> ParseLine(std::string_view text, const ProxyMap& proxies, const Rules& known) {
  const rules::RuleLine line = rules::ParseRulePayload(text, true);
  if (line.target.empty()) return Fail("format invalid");
  if (!proxies.contains(line.target)) {
    if (line.type != "SUB-RULE") return Fail("proxy [{}] not found", line.target);
    if (!known.sub_rules.contains(line.target)) return Fail("sub-rule [{}] not found", line.target);
  }
  RulePtr rule = TRY(rules::ParseRule(line, {&known.providers, &known.sub_rules}));
  for (const std::string& name : rule->ProviderNames()) {
    if (!known.providers.contains(name)) return Fail("rule set [{}] not found", name);
  }
  return rule;
}

Result<std::vector<RulePtr>> ParseLines(const Texts& lines, std::string_view label,
                                        const ProxyMap& proxies, const Rules& known) {
  std::vector<RulePtr> list;
  list.reserve(lines.size());
  for (const std::string& line : lines) {
    RulePtr rule = TRY(ParseLine(line, proxies, known),
                       fmt::format("{}[{}] [{}] error", label, list.size(), line));
    list.push_back(std::move(rule));
  }
  return list;
}

// Follows the references between sub-rule lists, each list once.
class ReferenceCheck {
 public:
  explicit ReferenceCheck(const rules::SubRules& lists) : lists_(lists) {}

  // Gives how many lists deep the references go from this one.
  Result<size_t> Visit(const std::string& name) {
    if (const auto known = depths_.find(name); known != depths_.end()) return known->second;
    const bool circular = std::find(path_.begin(), path_.end(), name) != path_.end();
    path_.push_back(name);
    if (circular) return Fail("sub-rule error: circular references [{}]", Join(path_, "->"));

    size_t depth = 1;
    const std::vector<RulePtr>& list = lists_.at(name)->rules();
    for (size_t i = 0; i < list.size() && path_.size() <= rules::kMaxSubRuleDepth; ++i) {
      if (list[i]->RuleType() != RuleType::kSubRules) continue;
      const std::string& target = list[i]->Adapter();
      if (!lists_.contains(target)) {
        return Fail("sub-rule[{}:{}] error: [{}] not found", i, name, target);
      }
      const size_t below = TRY(Visit(target));
      depth = std::max(depth, below + 1);
    }
    path_.pop_back();
    if (path_.size() + depth > rules::kMaxSubRuleDepth)
      return Fail("sub-rule error: [{}] nests too deeply", name);
    return depths_[name] = depth;
  }

 private:
  const rules::SubRules& lists_;
  Texts path_;
  std::map<std::string, size_t> depths_;
};

}  // namespace

Result<Rules> ParseRules(const RawConfig& raw, const ProxyMap& proxies, ProviderTunnel& tunnel) {
  Rules out;
  for (const auto& [name, mapping] : raw.rule_providers) {
    out.providers[name] = TRY(rules::ParseRuleProvider(name, mapping, tunnel));
  }

  // All names first, so that lists may refer to each other in any order.
  for (const auto& [name, lines] : raw.sub_rules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    out.sub_rules[name] = std::make_shared<rules::RuleList>();
  }
  for (const auto& [name, lines] : raw.sub_rules) {
    auto list = TRY(ParseLines(lines, fmt::format("sub-rules[{}]", name), proxies, out));
    *out.sub_rules[name] = rules::RuleList(std::move(list));
  }
  ReferenceCheck check(out.sub_rules);
  for (const auto& [name, lines] : raw.sub_rules) TRY(check.Visit(name));

  out.main = TRY(ParseLines(raw.rules, "rules", proxies, out));
  return out;
}

}  // namespace kestrune::config
