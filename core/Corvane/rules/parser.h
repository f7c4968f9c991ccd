// From rule lines such as "DOMAIN-SUFFIX,example.com,DIRECT" to rules. Building a rule on geo data
// loads that data, and may wait.
#pragma once

#include "core/Corvane/constant/provider.h"
#include "core/Corvane/rules/rule_list.h"

namespace kestrune::rules {

struct RuleLine {
  std::string type;  // in capitals
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Lines inside logic rules and rule sets have no target.
RuleLine ParseRulePayload(std::string_view line, bool need_target);

// What rules may name. They are bound to it when they are built, so a reload never mixes the rules
// of one configuration with the sets of another.
struct RuleScope {
  // A rule that names a set which is not here never matches; see Rule::ProviderNames.
  const RuleProviderMap* providers = nullptr;
  // Lists may still be empty, and be assigned to later. Rules do not keep them alive.
  const SubRules* sub_rules = nullptr;
};

Result<RulePtr> ParseRule(const RuleLine& line, const RuleScope& scope = {});

// "a.example." names a.example, as the name that rules are matched against spells it. One final dot
// goes, unless the name would then end in a dot or in a wildcard label such as that of "+.".
std::string_view WithoutFinalDot(std::string_view name);

}  // namespace kestrune::rules
