// Rules that are made of other rules, and the one that needs none.
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/rules/base_rule.h"

namespace kestrune::rules {
namespace {

using enum RuleType;

// Logic rules nest this deep at most.
constexpr int kMaxDepth = 32;

// The insides of "(a),(b)". A backslash hides a bracket, as it does in an expression.
Result<std::vector<std::string_view>> SplitGroups(std::string_view text) {
  // Works in one pass with a count of open brackets. In "(a),(b)" the first bracket sets start to
  // 1, and the one at 2 brings the count back to 0 and yields "a". Inner brackets stay in the
  // text, so "((a),(b))" yields the single group "(a),(b)".
  std::vector<std::string_view> groups;
  size_t start = 0;
  int open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      if (open++ == 0) start = i + 1;
    } else if (open == 0) {
      if (text[i] != ',' && text[i] != ' ') return Fail("payload format error");
    } else if (text[i] == '\\') {
      // Steps over the hidden character too, so "\)" inside an expression doesn't close the group.
      ++i;
    } else if (text[i] == ')' && --open == 0) {
      groups.push_back(text.substr(start, i - start));
    }
  }
  if (open != 0) return Fail("payload format error: missing ')'");
  return groups;
}

// `text` is "(rule),(rule)", perhaps inside more brackets.
Result<std::vector<RulePtr>> ParseOperands(const RuleSource& source, std::string_view text) {
  // Both an extra layer of brackets and a nested logic rule add one to the depth, which bounds the
  // recursion whatever the payload looks like.
  if (source.depth >= kMaxDepth) return Fail("logic rules are nested too deeply");
  const auto groups = TRY(SplitGroups(text));
  // A single group that itself begins with a bracket is just a wrapper.
  // "((DOMAIN,a),(NETWORK,udp))" first gives "(DOMAIN,a),(NETWORK,udp)", and the second round
  // splits that into the two rules.
  if (groups.size() == 1 && TrimLeft(groups.front()).starts_with('(')) {
    return ParseOperands({source.type, source.line, source.scope, source.depth + 1},
                         groups.front());
  }
  std::vector<RulePtr> operands;
  for (const std::string_view group : groups) {
    // An operand has no target of its own: the logic rule only asks whether it matched.
    const RuleLine line = ParseRulePayload(group, /*need_target=*/false);
    if (line.type == "MATCH" || line.type == "SUB-RULE") {
      return Fail("unsupported rule type [{}] on logic rule", line.type);
    }
    RulePtr operand = TRY(ParseNestedRule(line, source.scope, source.depth + 1));
    operands.push_back(std::move(operand));
  }
  return operands;
}

// Also reads the one condition of a SUB-RULE.
Result<RuleCondition> ParseLogic(const RuleSource& source) {
  const auto operands = TRY(ParseOperands(source, source.line.payload));
  const RuleType type = source.type;
  // AND and OR take one rule or more, while NOT and SUB-RULE take exactly one. Without the check
  // for none, an empty AND would match everything.
  if (operands.empty() || (operands.size() > 1 && type != kAnd && type != kOr)) {
    return Fail("payload format error: wrong number of rules for {}", source.line.type);
  }
  RuleCondition condition{.payload = source.line.payload};
  condition.test = [operands, type](Metadata& metadata, const RuleMatchHelper& helper) {
    const auto matches = [&](const RulePtr& rule) {
      return rule->Match(metadata, helper).has_value();
    };
    // Stops at the first operand that fails, so the ones after it don't run and can't set off a
    // lookup. The order of the operands thus affects the cost.
    if (type == kAnd) return std::all_of(operands.begin(), operands.end(), matches);
    // For NOT the comparison flips the result: a match gives true != true, which is false. For OR
    // and SUB-RULE the right side is false and the result stays as it is.
    return std::any_of(operands.begin(), operands.end(), matches) != (type == kNot);
  };
  // Passes the names up through each level, so that the outermost rule reports the rule sets used
  // anywhere inside it.
  for (const RulePtr& operand : operands) {
    for (std::string& name : operand->ProviderNames()) {
      condition.provider_names.push_back(std::move(name));
    }
  }
  return condition;
}

// The inherited condition decides whether the list is entered at all. The target names that list,
// so a match returns the adapter of the rule that was hit in it and not the rule's own target.
class SubRule final : public ConditionRule {
 public:
  SubRule(const RuleSource& source, RuleCondition condition, std::weak_ptr<const RuleList> list)
      : ConditionRule(source, std::move(condition)), list_(std::move(list)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    // Holds the list for the whole match. If it is already gone, the rule doesn't match.
    const auto list = list_.lock();
    if (!list || !ConditionRule::Match(metadata, helper)) return std::nullopt;
    // The depth travels in the helper from list to list, so lists that lead back to each other end
    // here without a match.
    if (static_cast<size_t>(helper.depth) >= kMaxSubRuleDepth) {
      log::Warnln("[Rule] sub-rule {} is nested too deeply", Adapter());
      return std::nullopt;
    }
    ++helper.depth;
    // Undoes the count on every way out, so that the rules tried after this one start from the
    // same depth.
    const ScopeExit leave([&] { --helper.depth; });
    // A rule that leads to PASS-RULE hands on to the next of this list.
    auto hit = list->Match(metadata, helper);
    while (hit && helper.check_pass_rule && helper.check_pass_rule(hit->adapter)) {
      // A hit at index 4 goes on at 5. Starting at the same index would find the same rule again
      // and never end.
      hit = list->Match(metadata, helper, hit->index + 1);
    }
    return hit ? RuleMatch(hit->adapter) : std::nullopt;
  }

 private:
  // Weak, because lists that lead to each other through shared pointers would never be freed.
  const std::weak_ptr<const RuleList> list_;
};

// Gives null both when there is no map and when the name is not in it.
template <typename Map>
typename Map::mapped_type FindIn(const Map* map, const std::string& name) {
  return map != nullptr && map->contains(name) ? map->at(name) : nullptr;
}

}  // namespace

Result<RulePtr> NewMatch(const RuleSource& source) {
  return NewRule(source, {[](Metadata&, const RuleMatchHelper&) { return true; }});
}

// An unknown provider doesn't fail here but makes a rule that never matches. The provider is
// looked up once, when the rule is built.
Result<RulePtr> NewRuleSet(const RuleSource& source) {
  const std::string& name = source.line.payload;
  const auto test = [provider = FindIn(source.scope.providers, name), side = AddressSide(source)](
                        Metadata& metadata, const RuleMatchHelper& helper) {
    if (!provider) return false;
    // A resolving rule is always on the destination, so the provider can take the connection and
    // the helper as they are.
    if (side.resolves()) return provider->Match(metadata, helper);
    const auto turn = [&] {
      if (side.is_source()) metadata.SwapSrcDst();
    };
    // Starts out empty, so the provider has no way to resolve a name for a rule on the source or
    // one with "no-resolve".
    RuleMatchHelper without_resolving;
    if (helper.find_process) {
      // The lookup needs the connection the right way round.
      without_resolving.find_process = [&] {
        turn();
        helper.find_process();
        turn();
      };
    }
    // The provider's rules look at the destination, so for a source rule the two ends are swapped
    // during the match. The record belongs to the caller, and turn_back restores it on return.
    turn();
    const ScopeExit turn_back(turn);
    return provider->Match(metadata, without_resolving);
  };
  return NewRule(source, {.test = test, .payload = name, .provider_names = {name}});
}

Result<RulePtr> NewLogicRule(const RuleSource& source) {
  RuleCondition condition = TRY(ParseLogic(source));
  return NewRule(source, std::move(condition));
}

Result<RulePtr> NewSubRule(const RuleSource& source) {
  // For this rule the target is the name of a list, which must be known by now.
  const auto list = FindIn(source.scope.sub_rules, source.line.target);
  if (!list) return Fail("sub-rule [{}] not found", source.line.target);
  RuleCondition condition = TRY(ParseLogic(source));
  return std::make_shared<SubRule>(source, std::move(condition), list);
}

}  // namespace kestrune::rules
