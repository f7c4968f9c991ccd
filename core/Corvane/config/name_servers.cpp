/*
 * Builds the policies that send certain names to certain DNS upstreams, and answers how an
 * upstream is reached. The DNS section uses UpstreamHost and IsIpBased to tell servers given by
 * address from those given by name.
 */
#include "core/Corvane/config/name_servers.h"

#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/common/string_slice.h"
#include "core/Corvane/component/trie/domain_trie.h"
#include "core/Corvane/config/matchers.h"

namespace kestrune::config {

Result<std::vector<dns::Policy>> ParseNameServerPolicy(const ValueMap& mapping,
                                                       const RuleProviderMap& providers,
                                                       NameServerOptions options) {
  std::vector<dns::Policy> policies;
  for (const auto& [key, value] : mapping) {
    const Texts texts = TRY(ToStringSlice(value));
    const auto servers = TRY(ParseNameServer(texts, options));
    // A key that begins with a kind of list names nothing but lists of that kind.
    const bool lists =
        StartsWithIgnoreCase(key, "geosite:") || StartsWithIgnoreCase(key, "rule-set:");
    // "geosite:a,b" stays whole and ParseDomainLists makes two policies of it, while
    // "a.example,b.example" is split into two domains. Each policy gets its own copy of the key's
    // servers.
    for (const std::string_view entry : Split(key, ",", lists ? 1 : SIZE_MAX)) {
      const auto matchers = TRY(ParseDomainLists(entry, providers));
      for (const DomainMatcherPtr& matcher : matchers) {
        policies.push_back({.matcher = matcher, .name_servers = servers});
      }
      if (!matchers.empty()) continue;
      if (!trie::IsValidDomain(entry)) return Fail("DNS ResoverRule invalid domain: {}", entry);
      policies.push_back({.domain = std::string(entry), .name_servers = servers});
    }
  }
  return policies;
}

std::string UpstreamHost(const dns::NameServer& server) {
  // Here the address is a full URL, for the others a host and port. One that does not parse gives
  // an empty host, which IsIpBased does not count as an address.
  if (server.net == "https") return Url::Parse(server.addr).value_or(Url()).Hostname();
  return SplitHostPort(server.addr).value_or(HostPort()).host;
}

bool IsIpBased(const dns::NameServer& server) {
  return server.net == "system" || IpAddr::ParseOrNone(UpstreamHost(server)).IsValid();
}

}  // namespace kestrune::config
