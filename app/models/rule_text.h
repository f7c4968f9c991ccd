// Rules as the lines that the core reads: TYPE,payload,target and options.
#pragma once

#include "app/models/profile.h"

namespace kestrune::app {

// Such as "DOMAIN-SUFFIX".
QString ruleKeyword(RuleAction action);

QString ruleText(const Rule& rule);

// A rule of a type that this build doesn't know, as a later release or an import may hold.
inline constexpr ErrorCode kErrUnknownRuleType{"unknown rule type"};

// Fails on a type that this build doesn't know (kErrUnknownRuleType), which taken for another would
// match what the rule never meant, and on a line with nothing after its type.
Result<Rule> parseRule(const QString& text, qint64 id = 0);

}  // namespace kestrune::app
