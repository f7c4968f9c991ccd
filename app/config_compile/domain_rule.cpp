#include "app/config_compile/domain_rule.h"

#include <QRegularExpression>

namespace kestrune::app {
namespace {

bool isIpv4(const QString& text) {
  static const QRegularExpression shape(R"(^\d{1,3}(\.\d{1,3}){3}$)");
  return text.contains(shape);
}

// The domain of "*.example.com" and of its forms as an expression; empty for other patterns.
QString suffixOfWildcard(const QString& host) {
  static const QRegularExpression shape(R"(^(?:\*|\.[*+])\.([A-Za-z0-9][A-Za-z0-9.-]*)$)");
  return shape.match(host).captured(1);
}

QString keywordOfWildcard(QString host) { return host.remove(u'*').remove(u'.'); }

}  // namespace

std::optional<DomainRule> patternToDomainRule(const QString& pattern, bool target) {
  static const QRegularExpression start(R"(^\^?(http(s\??)?://)?)",
                                        QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression plainDomain(R"(^[A-Za-z0-9-]*\.[A-Za-z0-9.-]*$)");
  static const QRegularExpression expressionSign(R"([\\(\[])");

  const QString address = pattern.trimmed().replace("\\/", "/");
  const QString url = address.sliced(start.match(address).capturedLength());
  // Rules see hosts only: a pattern for some of a host's pages gives none, where a rule for the
  // host would reach all of them.
  QString path = url.section(u'/', 1);
  if (path.endsWith(u'$')) path.chop(1);
  const bool somePages = !path.isEmpty() && path != u".*" && path != u"(.*)" && path != u"*";
  if (somePages && !target) return std::nullopt;
  QString host = url.section(u'/', 0, 0).replace("\\.", ".");
  if (host.endsWith(u'$')) host.chop(1);
  if (host.isEmpty()) return std::nullopt;

  if (host.startsWith(u"(.+.)?") && host.size() > 6) return {{"DOMAIN-SUFFIX", host.sliced(6)}};
  if (const QString suffix = suffixOfWildcard(host); !suffix.isEmpty()) {
    return {{"DOMAIN-SUFFIX", suffix}};
  }
  if (host.contains(plainDomain)) return {{"DOMAIN", host}};
  const QString keyword = host.contains(u'*')             ? keywordOfWildcard(host)
                          : host.contains(expressionSign) ? QString()
                                                          : host;
  // A comma would end the payload of any rule but an expression's.
  if (!keyword.isEmpty() && !keyword.contains(u',')) return {{"DOMAIN-KEYWORD", keyword}};
  return {{"DOMAIN-REGEX", pattern.trimmed()}};
}

bool looksLikeAddress(const QString& text) {
  static const QRegularExpression ipv6(R"(^[0-9A-Fa-f]*:[0-9A-Fa-f]*:[0-9A-Fa-f:.]*$)");
  return isIpv4(text) || text.contains(ipv6);
}

QString bypassRule(const QString& untrimmed) {
  static const QRegularExpression ipv4Range(R"(^\d{1,3}(\.\d{1,3}){3}/\d{1,2}$)");
  const QString entry = untrimmed.trimmed();
  if (isIpv4(entry)) return "IP-CIDR," + entry + "/32,DIRECT";
  if (entry.contains(ipv4Range)) return "IP-CIDR," + entry + ",DIRECT";
  if (entry.contains(u':') && entry.contains(u'/')) return "IP-CIDR6," + entry + ",DIRECT";
  if (looksLikeAddress(entry)) return "IP-CIDR6," + entry + "/128,DIRECT";
  const QString suffix = entry.contains(u'*') ? suffixOfWildcard(entry) : entry;
  if (!suffix.isEmpty()) return "DOMAIN-SUFFIX," + suffix + ",DIRECT";
  const QString keyword = keywordOfWildcard(entry);
  return "DOMAIN-KEYWORD," + (keyword.isEmpty() ? entry : keyword) + ",DIRECT";
}

}  // namespace kestrune::app
