// Rules as the lines that the core reads: TYPE,payload,target and options.
#pragma once

#include "app/models/profile.h"

namespace kestrune::app {

// Such as "DOMAIN-SUFFIX".
QString ruleKeyword(RuleAction action);

QString ruleText(const Rule& rule);

// An unknown type reads as DOMAIN. Fails on a line with nothing after its type.
Result<Rule> parseRule(const QString& text, qint64 id = 0);

}  // namespace kestrune::app
