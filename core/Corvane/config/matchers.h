// The lists of names and of addresses that the DNS and sniffer sections take. An entry is a plain
// pattern or range, or names geo lists ("geosite:a,b", "geoip:a,b") or rule sets ("rule-set:a,b").
#pragma once

#include "core/Corvane/config/general.h"
#include "core/Corvane/constant/matcher.h"
#include "core/Corvane/constant/provider.h"

namespace kestrune::config {

Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const Texts& entries,
                                              const RuleProviderMap& providers);
Result<std::vector<DomainMatcherPtr>> ParseDomain(const Texts& entries,
                                                  const RuleProviderMap& providers);

// One matcher for each list that the entry names; none for a plain pattern.
Result<std::vector<DomainMatcherPtr>> ParseDomainLists(std::string_view entry,
                                                       const RuleProviderMap& providers);

}  // namespace kestrune::config
