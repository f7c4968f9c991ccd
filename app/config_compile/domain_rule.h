// The engine routes by host, not by URL. These turn the dialect's URL patterns and bypass entries
// into the nearest rule that it has.
#pragma once

#include <QString>
#include <optional>

namespace kestrune::app {

struct DomainRule {
  QString type;  // DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD or DOMAIN-REGEX
  QString value;
  bool operator==(const DomainRule&) const = default;
};

// `target` is for the address that a redirect sends to, whose path narrows nothing down.
std::optional<DomainRule> patternToDomainRule(const QString& pattern, bool target = false);

// The rule that sends an address, a range or a host pattern DIRECT.
QString bypassRule(const QString& entry);

// Whether a text has the shape of an IPv4 or IPv6 address.
bool looksLikeAddress(const QString& text);

}  // namespace kestrune::app
