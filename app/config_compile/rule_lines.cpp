/*
 * Reads rule lines from a dialect section, a YAML list or plain text, and converts them into the
 * engine's rule texts. parseRuleLine and formatRuleLine are the two directions between text and
 * fields, and conversion goes through both, filtering the type and normalizing policy and options
 * in between. Lines that can't be converted are skipped silently, and the rest keep their order,
 * on which the first match depends.
 */
#include "app/config_compile/rule_lines.h"

#include <QSet>

#include "app/config_compile/config_lines.h"
#include "app/state/qt_text.h"
#include "base/yaml.h"

namespace kestrune::app {
namespace {

bool payloadMayHoldCommas(const QString& type) {
  return type == u"AND" || type == u"OR" || type == u"NOT" || type == u"SUB-RULE" ||
         type.endsWith(u"-REGEX");
}

bool isRuleOption(const QString& part) {
  const QString word = part.toLower();
  return word == u"no-resolve" || word == u"extended-matching" || word == u"pre-matching";
}

}  // namespace

RuleLine parseRuleLine(const QString& line) {
  // Splitting an empty line still gives one empty part, so takeFirst below has something to take.
  QStringList parts = line.split(u',');
  for (QString& part : parts) part = part.trimmed();
  RuleLine rule;
  rule.type = parts.takeFirst().toUpper();
  // Such a rule is read from its end, where commas are unambiguous.
  // AND,((DOMAIN,a),(DST-PORT,443)),PROXY,no-resolve loses its option, then its policy PROXY, and
  // what is left is joined back into the payload ((DOMAIN,a),(DST-PORT,443)). Two parts must
  // remain for payload and policy, so an option word is not taken beyond that.
  if (payloadMayHoldCommas(rule.type) && parts.size() > 2) {
    while (parts.size() > 2 && isRuleOption(parts.last())) rule.options.prepend(parts.takeLast());
    rule.policy = parts.takeLast();
    rule.payload = parts.join(u',');
    return rule;
  }
  if (!rule.isFinal() && !parts.isEmpty()) rule.payload = parts.takeFirst();
  // A missing policy becomes an empty text here, which convertRuleLine takes as an incomplete
  // line.
  rule.policy = parts.value(0);
  rule.options = parts.mid(1);
  return rule;
}

QString formatRuleLine(const RuleLine& rule) {
  QStringList parts{rule.type};
  if (!rule.isFinal()) parts.append(rule.payload.trimmed());
  parts.append(rule.policy.trimmed());
  return (parts + rule.options).join(u',');
}

QStringList readRuleLines(const ConfigSections& text) {
  // A Rule section is decisive even when it is empty: the text is then not searched for rules in
  // another form.
  if (text.hasSection(section::kRule)) return text.sectionLines(section::kRule);
  const QString whole = text.text();
  const Result<Value> yaml = ParseYaml(whole.toStdString());
  const bool isYaml = yaml && (*yaml)["rules"].IsList();
  QStringList candidates;
  if (isYaml) {
    for (const Value& rule : (*yaml)["rules"].AsList()) candidates << toQString(rule.ToString());
  } else {
    candidates = whole.split(u'\n');
  }
  QStringList lines;
  for (const QString& candidate : candidates) {
    const QString line = candidate.trimmed();
    // The YAML parser has already removed comments, so only plain lines are tested for "#". Other
    // lines that are no rules stay in and fall out at conversion, by their type.
    if (!line.isEmpty() && (isYaml || !line.startsWith(u'#'))) lines.append(line);
  }
  return lines;
}

// Expects the type in upper case, as parseRuleLine gives it. Logical rules and SUB-RULE can be
// parsed but are not listed, so conversion drops them.
bool isCompiledRuleType(const QString& type) {
  static const QSet<QString> types{
      "DOMAIN",   "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "GEOIP",       "GEOSITE",
      "IP-CIDR",  "IP-CIDR6",      "IP-ASN",         "IP-SUFFIX",    "SRC-IP-CIDR", "SRC-PORT",
      "DST-PORT", "PROCESS-NAME",  "PROCESS-PATH",   "RULE-SET",     "NETWORK",     "UID",
      "IN-TYPE",  "MATCH",         "FINAL"};
  return types.contains(type);
}

QString normalizeRulePolicy(const QString& policy) {
  const QString upper = policy.trimmed().toUpper();
  // The engine has no answers to give but refusal, so every variant refuses.
  if (isRejectPolicy(upper)) return "REJECT";
  // Other names keep their case, because they refer to groups or proxies.
  return upper == u"PROXY" || upper == u"DIRECT" ? upper : policy.trimmed();
}

std::optional<QString> convertRuleLine(const QString& line) {
  RuleLine rule = parseRuleLine(line);
  if (!isCompiledRuleType(rule.type) || rule.policy.isEmpty()) return std::nullopt;
  if (!rule.isFinal() && rule.payload.isEmpty()) return std::nullopt;
  const bool noResolve = rule.options.contains(u"no-resolve", Qt::CaseInsensitive) &&
                         !rule.isFinal() && !payloadMayHoldCommas(rule.type);
  // The engine's word for the catch-all is MATCH: "final, Proxy" becomes "MATCH,PROXY". Options
  // other than no-resolve are dropped.
  if (rule.isFinal()) rule.type = "MATCH";
  rule.policy = normalizeRulePolicy(rule.policy);
  rule.options = noResolve ? QStringList{"no-resolve"} : QStringList();
  return formatRuleLine(rule);
}

QStringList convertRuleLines(const QStringList& lines) {
  QStringList rules;
  for (const QString& line : lines) {
    if (const std::optional<QString> rule = convertRuleLine(line)) rules.append(*rule);
  }
  return rules;
}

}  // namespace kestrune::app
