#include "app/models/rule_text.h"

#include <algorithm>

namespace kestrune::app {
namespace {

using enum RuleAction;

bool isAmong(RuleAction action, std::initializer_list<RuleAction> actions) {
  return std::ranges::count(actions, action) > 0;
}

bool takesOptions(RuleAction action) {
  return isAmong(action, {GEOIP, IP_ASN, SRC_IP_ASN, IP_CIDR, IP_CIDR6, IP_SUFFIX, RULE_SET});
}

bool payloadMayHoldCommas(RuleAction action) {
  return isAmong(action,
                 {AND, OR, NOT, SUB_RULE, DOMAIN_REGEX, PROCESS_NAME_REGEX, PROCESS_PATH_REGEX});
}

bool isOptionOrEmpty(const QString& part) {
  return part.isEmpty() || part == "src" || part == "no-resolve";
}

}  // namespace

QString ruleKeyword(RuleAction action) { return QString(enumName(action)).replace('_', '-'); }

QString ruleText(const Rule& rule) {
  const RuleAction action = rule.ruleAction;
  QStringList parts = {ruleKeyword(action)};
  if (action != MATCH)
    parts << (action == RULE_SET ? rule.ruleProvider : rule.content).value_or("null");
  parts << (action == SUB_RULE ? rule.subRule : rule.ruleTarget).value_or("null");
  if (takesOptions(action)) {
    if (rule.src) parts << "src";
    if (rule.noResolve) parts << "no-resolve";
  }
  return parts.join(',');
}

Result<Rule> parseRule(const QString& text, qint64 id) {
  if (text.isEmpty()) return Rule{.id = id, .ruleTarget = "DIRECT"};
  QStringList parts = text.split(',');
  for (QString& part : parts) part = part.trimmed();

  Rule rule{.id = id};
  const QString type = parts.takeFirst().toUpper().replace('-', '_');
  const Result<RuleAction> action = parseEnum<RuleAction>(type);
  if (!action) {
    return Fail(Error(kErrUnknownRuleType,
                      fmt::format("rule `{}` is of a type that this build doesn't know", text)));
  }
  rule.ruleAction = *action;
  const bool keepsCommas = payloadMayHoldCommas(rule.ruleAction);
  if (keepsCommas) {
    // An option inside the payload belongs to one of its conditions.
    while (!parts.isEmpty() && isOptionOrEmpty(parts.last())) parts.removeLast();
  } else {
    rule.src = parts.contains("src");
    rule.noResolve = parts.contains("no-resolve");
    parts.removeIf(isOptionOrEmpty);
  }
  if (parts.isEmpty()) return Fail("rule `{}` has no target", text);

  (rule.ruleAction == SUB_RULE ? rule.subRule : rule.ruleTarget) = parts.last();
  if (rule.ruleAction == MATCH) return rule;
  const QString payload =
      keepsCommas && parts.size() > 1 ? parts.first(parts.size() - 1).join(',') : parts.first();
  (rule.ruleAction == RULE_SET ? rule.ruleProvider : rule.content) = payload;
  return rule;
}

}  // namespace kestrune::app
