// What the rule types are made of. Nearly every rule is a condition with a target; the files of
// each family build the conditions, and parser.cpp has the table of keywords.
#pragma once

#include "core/Corvane/rules/parser.h"
#include "core/Corvane/rules/sieve.h"

namespace kestrune::rules {

// What a builder is given.
struct RuleSource {
  kestrune::RuleType type;
  const RuleLine& line;
  const RuleScope& scope;
  int depth;  // of logic rules around it

  bool HasParam(std::string_view param) const {
    return std::count(line.params.begin(), line.params.end(), param) > 0;
  }
};

struct RuleCondition {
  using Test = std::function<bool(Metadata&, const RuleMatchHelper&)>;

  Test test;
  std::string payload;  // as it is shown
  Sieve sieve;
  std::vector<std::string> provider_names;
};

template <typename Interface>
class ConditionRuleOf : public Interface {
 public:
  ConditionRuleOf(const RuleSource& source, RuleCondition condition)
      : type_(source.type), target_(source.line.target), condition_(std::move(condition)) {}

  kestrune::RuleType RuleType() const override { return type_; }
  std::string Payload() const override { return condition_.payload; }
  const std::string& Adapter() const override { return target_; }
  std::vector<std::string> ProviderNames() const override { return condition_.provider_names; }
  const Sieve& sieve() const { return condition_.sieve; }

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    return condition_.test(metadata, helper) ? RuleMatch(target_) : std::nullopt;
  }

 private:
  const kestrune::RuleType type_;
  const std::string target_;
  const RuleCondition condition_;
};
using ConditionRule = ConditionRuleOf<Rule>;

inline RulePtr NewRule(const RuleSource& source, RuleCondition condition) {
  return std::make_shared<ConditionRule>(source, std::move(condition));
}

// Which address of a connection a rule is about.
class AddressSide {
 public:
  explicit AddressSide(const RuleSource& source);

  bool is_source() const { return is_source_; }
  bool resolves() const { return resolves_; }
  // Not IPv4-mapped; none when the connection has none.
  IpAddr Of(const Metadata& metadata, const RuleMatchHelper& helper) const;

 private:
  bool is_source_;
  bool resolves_;
};

// ParseRule for a rule inside a logic rule.
Result<RulePtr> ParseNestedRule(const RuleLine& line, const RuleScope& scope, int depth);

// name_rules.cpp
Result<RulePtr> NewDomainRule(const RuleSource& source);
Result<RulePtr> NewProcessRule(const RuleSource& source);
// address_rules.cpp
Result<RulePtr> NewIPCIDR(const RuleSource& source);
Result<RulePtr> NewIPSuffix(const RuleSource& source);
// geo_rules.cpp
Result<RulePtr> NewGEOSITE(const RuleSource& source);
Result<RulePtr> NewGEOIP(const RuleSource& source);
Result<RulePtr> NewIPASN(const RuleSource& source);
// field_rules.cpp
Result<RulePtr> NewPort(const RuleSource& source);
Result<RulePtr> NewDSCP(const RuleSource& source);
Result<RulePtr> NewUid(const RuleSource& source);
Result<RulePtr> NewLabelRule(const RuleSource& source);
Result<RulePtr> NewInType(const RuleSource& source);
Result<RulePtr> NewNetworkType(const RuleSource& source);
// compound_rules.cpp
Result<RulePtr> NewMatch(const RuleSource& source);
Result<RulePtr> NewRuleSet(const RuleSource& source);
Result<RulePtr> NewLogicRule(const RuleSource& source);
Result<RulePtr> NewSubRule(const RuleSource& source);

}  // namespace kestrune::rules
