/*
 * Turns a connection that the core reports into a line of the request log, and names and
 * classifies the policy that carried it. `requestLogEntryFromTracker` gathers the line from the
 * helpers above it. `connectionPolicy` serves twice, for the policy field and as the last part of
 * the rule text, so the two agree unless the core's rule already is a full line. The `Describe`
 * methods tie the members to their keys.
 */
#include "app/models/log_entries.h"

#include "app/models/rule_text.h"

namespace kestrune::app {
namespace {

// The core reports "DomainSuffix" for what a rule line calls "DOMAIN-SUFFIX".
QString canonicalRuleType(const QString& rule) {
  // Case, blanks, hyphens and underscores do not count: "DomainSuffix" and "domain_suffix" both
  // become "DOMAINSUFFIX", which equals the keyword "DOMAIN-SUFFIX" without its hyphen.
  QString squeezed = rule.simplified().toUpper();
  squeezed.remove('-').remove('_').remove(' ');
  using enum RuleAction;
  for (const RuleAction action : {DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN, IP_CIDR, IP_CIDR6, GEOSITE,
                                  GEOIP, PROCESS_NAME, MATCH}) {
    if (ruleKeyword(action).remove('-') == squeezed) return ruleKeyword(action);
  }
  // A type outside the list keeps its separators.
  return rule.toUpper();
}

QString requestRuleText(const TrackerInfo& connection) {
  // A comma is taken to mean a whole rule line, to which nothing is added.
  if (connection.rule.contains(',')) return connection.rule;
  QStringList parts = {canonicalRuleType(connection.rule)};
  // An empty payload must not leave an empty part: "MATCH,PROXY", not "MATCH,,PROXY".
  if (const QString payload = connection.rulePayload.trimmed(); !payload.isEmpty())
    parts << payload;
  return (parts << connectionPolicy(connection)).join(',');
}

QString protocolOf(const Metadata& metadata) {
  const QString network = metadata.network.toLower();
  const QString& port = metadata.destinationPort;
  // The port outweighs the network, so UDP to port 443 is "HTTPS" too.
  if (port == "443" || network.contains("tls") || network == "https") return "HTTPS";
  if (port == "80" || network == "http") return "HTTP";
  return network == "udp" ? "UDP" : "TCP";
}

}  // namespace

void RequestLogEntry::Describe(FieldTable<RequestLogEntry>& field) {
  field("host", &RequestLogEntry::host);
  field("port", &RequestLogEntry::port);
  field("rule", &RequestLogEntry::rule);
  field("protocol", &RequestLogEntry::protocol);
  field("time", &RequestLogEntry::time);
  field("policy", &RequestLogEntry::policy);
}

void CoreLogEntry::Describe(FieldTable<CoreLogEntry>& field) {
  field("time", &CoreLogEntry::time);
  field("level", &CoreLogEntry::level);
  field("payload", &CoreLogEntry::payload);
}

void TrafficStatistics::Describe(FieldTable<TrafficStatistics>& field) {
  field("wifiBytes", &TrafficStatistics::wifiBytes, kIgnoreError);
  field("cellularBytes", &TrafficStatistics::cellularBytes, kIgnoreError);
  field("proxyUp", &TrafficStatistics::proxyUp, kIgnoreError);
  field("proxyDown", &TrafficStatistics::proxyDown, kIgnoreError);
  field("directUp", &TrafficStatistics::directUp, kIgnoreError);
  field("directDown", &TrafficStatistics::directDown, kIgnoreError);
  field("directCount", &TrafficStatistics::directCount, kIgnoreError);
  field("proxyCount", &TrafficStatistics::proxyCount, kIgnoreError);
  field("rejectCount", &TrafficStatistics::rejectCount, kIgnoreError);
}

QString connectionPolicy(const TrackerInfo& connection) {
  if (!connection.chains.isEmpty()) return connection.chains.first().toUpper();
  const QString rule = connection.rule.toUpper();
  // Without a chain the rule's own name stands in: "Match" gives "MATCH", which `classifyPolicy`
  // counts as proxy.
  if (rule.isEmpty() || rule.contains("DIRECT")) return "DIRECT";
  return rule.contains("REJECT") ? "REJECT" : rule;
}

PolicyClass classifyPolicy(const QString& policy) {
  // DIRECT must be the whole name, while REJECT is a prefix that takes in variants such as
  // "REJECT-DROP".
  if (policy.compare(u"DIRECT", Qt::CaseInsensitive) == 0) return PolicyClass::direct;
  return policy.startsWith(u"REJECT", Qt::CaseInsensitive) ? PolicyClass::reject
                                                           : PolicyClass::proxy;
}

RequestLogEntry requestLogEntryFromTracker(const TrackerInfo& connection) {
  const Metadata& metadata = connection.metadata;
  return {.host = metadata.host.isEmpty() ? metadata.destinationIP : metadata.host,
          .port = metadata.destinationPort,
          .rule = requestRuleText(connection),
          .protocol = protocolOf(metadata),
          .time = formatDateTimeText(connection.start),
          .policy = connectionPolicy(connection)};
}

}  // namespace kestrune::app
