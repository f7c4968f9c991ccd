// Geo lists, rule sets and plain lists as the matchers that DNS policies and the sniffer ask. Those
// on geo data load it, and may wait.
#pragma once

#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/constant/matcher.h"
#include "core/Corvane/constant/provider.h"

namespace kestrune::rules {

Result<IpMatcherPtr> NewGeoIpMatcher(std::string_view country);
// Matches the addresses that are neither in the country nor on the LAN.
Result<IpMatcherPtr> NewGeoIpFallbackFilter(std::string_view country);
Result<DomainMatcherPtr> NewGeoSiteMatcher(std::string_view list);

// They follow the provider's updates, and never resolve a name.
IpMatcherPtr NewRuleSetIpMatcher(RuleProviderPtr provider);
DomainMatcherPtr NewRuleSetDomainMatcher(RuleProviderPtr provider);

// Merges the set.
IpMatcherPtr NewIpSetMatcher(cidr::IpCidrSet set);
DomainMatcherPtr NewDomainSetMatcher(trie::DomainSet set);

}  // namespace kestrune::rules
