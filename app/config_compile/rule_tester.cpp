/*
 * Tries a destination against rule texts in order and reports the first that surely matches,
 * counting those that can't be decided offline. testRules reduces the input to a domain or an
 * address with a port, and matches answers yes, no or unknown for each parsed rule. The payload
 * check shares the same port, prefix and expression parsers, so both agree on what can be read.
 */
#include "app/config_compile/rule_tester.h"

#include <QUrl>

#include "base/address.h"
#include "base/regex.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

// Either the domain is set or the address counts; matches tells the two apart by the empty domain.
struct Destination {
  QString domain;  // empty for an address
  IpAddr address;
  int port = 0;
};

using PortRanges = std::vector<std::pair<int, int>>;

// "80/8000-8080"
std::optional<PortRanges> parsePortRanges(const std::string& text) {
  PortRanges ranges;
  for (const std::string_view item : Split(text, "/")) {
    const CutText bounds = Cut(item, "-");
    const Result<uint16_t> first = ParsePort(Trim(bounds.before));
    const Result<uint16_t> last = bounds.found ? ParsePort(Trim(bounds.after)) : first;
    // One unreadable item makes the whole text invalid.
    if (!first || !last) return std::nullopt;
    // Bounds may be written in either order: "90-80" becomes 80 to 90, and a single "80" becomes
    // 80 to 80.
    ranges.emplace_back(std::minmax(*first, *last));
  }
  return ranges;
}

// Takes the payload as written, since lower case would change an expression's meaning, as \D
// becoming \d; case is ignored by the option instead.
Result<BacktrackingRegex> expressionOf(const RuleLine& rule) {
  return BacktrackingRegex::Compile(rule.payload.toStdString(), {.ignore_case = true});
}

// Nothing when only a connection can tell.
std::optional<bool> matches(const RuleLine& rule, const Destination& to) {
  if (rule.isFinal()) return true;
  const QString payload = rule.payload.toLower();
  const bool named = !to.domain.isEmpty();
  if (rule.type == u"DOMAIN") return to.domain == payload;
  // The added dots make the match stop at a label: for the suffix a.example, both a.example and
  // x.a.example match, but ba.example does not.
  if (rule.type == u"DOMAIN-SUFFIX") return (u'.' + to.domain).endsWith(u'.' + payload);
  if (rule.type == u"DOMAIN-KEYWORD") return to.domain.contains(payload);
  if (rule.type == u"DOMAIN-REGEX") {
    const auto expression = expressionOf(rule);
    return named && expression && expression->Search(to.domain.toStdString());
  }
  if (rule.type == u"DST-PORT") {
    return std::ranges::any_of(
        parsePortRanges(payload.toStdString()).value_or(PortRanges()),
        [&](auto range) { return to.port >= range.first && to.port <= range.second; });
  }
  // An address rule with no-resolve does not look up a name, so it is a plain miss and is not
  // counted as undecided.
  if (named && rule.options.contains(u"no-resolve")) return false;
  if (!named && rule.type.startsWith(u"IP-CIDR")) {
    const Result<IpPrefix> prefix = IpPrefix::Parse(payload.toStdString());
    return prefix && prefix->Contains(to.address);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RuleTestResult> testRules(const QStringList& rules, const QString& destination) {
  QString text = destination.trimmed();
  // A bare IPv6 address needs brackets, or QUrl would take its colons for a port. A text such as
  // a.example:8443 is no address and keeps its port.
  if (text.contains(u':') && IpAddr::Parse(text.toStdString())) text = u'[' + text + u']';
  const QUrl url(text.contains(u"://") ? text : "https://" + text);
  // QUrl gives the host in lower case and, with this option, international names in their ASCII
  // form, which is what the lowered payloads are compared with.
  const QString host = url.host(QUrl::FullyEncoded);
  if (host.isEmpty()) return std::nullopt;
  const Result<IpAddr> address = IpAddr::Parse(host.toStdString());
  const Destination to{address ? QString() : host, address.value_or(IpAddr()),
                       url.port(url.scheme() == u"http" ? 80 : 443)};

  RuleTestResult result;
  for (const QString& line : rules) {
    const RuleLine rule = parseRuleLine(line);
    const std::optional<bool> matched = matches(rule, to);
    // An unknown answer does not end the search, so a non-zero count means that a real connection
    // might stop at an earlier rule than the one reported.
    if (!matched) ++result.undecided;
    if (matched.value_or(false)) {
      result.rule = rule;
      break;
    }
  }
  return result;
}

bool isValidRulePayload(const RuleLine& rule) {
  const std::string payload = rule.payload.trimmed().toStdString();
  if (rule.isFinal()) return true;
  // A comma in the wrong kind of payload would turn its rest into the policy.
  if (payload.empty() || parseRuleLine(formatRuleLine(rule)).policy != rule.policy.trimmed()) {
    return false;
  }
  if (rule.type.contains(u"IP-CIDR")) return IpPrefix::Parse(payload).has_value();
  if (rule.type.endsWith(u"-PORT")) return parsePortRanges(payload).has_value();
  if (rule.type == u"IP-ASN") return ParseInt<uint32_t>(payload).has_value();
  // For the remaining types a payload that isn't empty is enough; only an expression must also
  // compile.
  return rule.type != u"DOMAIN-REGEX" || expressionOf(rule).has_value();
}

}  // namespace kestrune::app
