// Finds the rule that a destination would meet, without making a connection or asking the DNS.
#pragma once

#include "app/config_compile/rule_lines.h"

namespace kestrune::app {

struct RuleTestResult {
  std::optional<RuleLine> rule;
  // The rules before it that only a real connection can decide: those that go by geo data, rule
  // sets, the program, or the address behind a name.
  int undecided = 0;
  bool operator==(const RuleTestResult&) const = default;
};

// `destination` is a domain, an address or a URL. Nothing when it is none of them.
std::optional<RuleTestResult> testRules(const QStringList& rules, const QString& destination);

// Whether the engine would take this rule's payload, as far as that can be told here.
bool isValidRulePayload(const RuleLine& rule);

}  // namespace kestrune::app
