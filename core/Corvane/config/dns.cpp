/*
 * Turns the raw `dns` section into a checked DNS value and gives back the first problem found as
 * an error. ParseDNS drives the rest: it refuses bad combinations, copies the plain settings, then
 * has ParseUpstreams fill the resolver's server lists. In fake-ip mode it goes on to build the
 * skipper and the address pools, and when fallback servers are given it ends with the filters for
 * their answers. The upstreams have to come first, because the skipper reads the parsed fallback
 * list.
 */
#include "core/Corvane/config/dns.h"

#include "base/text.h"
#include "core/Corvane/component/trie/domain_trie.h"
#include "core/Corvane/config/matchers.h"
#include "core/Corvane/config/name_servers.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/rules/matchers.h"
#include "core/Corvane/rules/parser.h"

namespace kestrune::config {
namespace {

// The main and fallback servers and the general policy follow `respect_rules`. The proxy, direct
// and default servers have it off whatever the section says: a proxy's own server name must be
// resolved before that proxy can carry a query.
Status ParseUpstreams(const RawDNS& raw, const RuleProviderMap& providers, dns::Config& out) {
  const NameServerOptions routed{raw.respect_rules, raw.prefer_h3};
  const NameServerOptions unrouted{false, raw.prefer_h3};
  out.main = TRY(ParseNameServer(raw.nameserver, routed));
  out.fallback = TRY(ParseNameServer(raw.fallback, routed));
  out.policy = TRY(ParseNameServerPolicy(raw.nameserver_policy, providers, routed));
  out.proxy_server = TRY(ParseNameServer(raw.proxy_server_nameserver, unrouted));
  out.proxy_server_policy =
      TRY(ParseNameServerPolicy(raw.proxy_server_nameserver_policy, providers, unrouted));
  // With a policy alone, a name that none of its entries match would have no upstream in this
  // list.
  if (!out.proxy_server_policy.empty() && out.proxy_server.empty()) {
    return Fail(
        "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  out.direct_server = TRY(ParseNameServer(raw.direct_nameserver, unrouted));
  out.direct_follow_policy = raw.direct_nameserver_follow_policy;

  if (raw.default_nameserver.empty()) {
    return Fail("default nameserver should have at least one nameserver");
  }
  out.default_servers = TRY(ParseNameServer(raw.default_nameserver, unrouted));
  if (!std::all_of(out.default_servers.begin(), out.default_servers.end(), IsIpBased)) {
    return Fail("default nameserver should be pure IP");
  }
  return {};
}

// None for the empty text.
Result<IpPrefix> ParseRange(const std::string& text, bool ipv6) {
  // The invalid prefix stands for a range that is not set, and ParseDNS makes no pool from it.
  if (text.empty()) return IpPrefix();
  const IpPrefix range = TRY(IpPrefix::Parse(text));
  if (range.addr().Is6() == ipv6) return range;
  // Given an IPv4 prefix with `ipv6` true, the text reads "dns.fake-ip-range6 must be a IPv6
  // prefix".
  return Fail("dns.fake-ip-range{} must be a IPv{} prefix", ipv6 ? "6" : "", ipv6 ? 6 : 4);
}

// Reads one entry of the filter in rule mode. The action is put in lower case and checked first,
// then the rule set if one is named, and last the type of the finished rule.
Result<RulePtr> ParseFakeIPRule(const std::string& text, const RuleProviderMap& providers) {
  rules::RuleLine line = rules::ParseRulePayload(text, true);
  line.target = ToLower(line.target);
  if (line.target != fakeip::kUseFakeIP && line.target != fakeip::kUseRealIP) {
    return Fail("invalid action '{}', must be 'fake-ip' or 'real-ip'", line.target);
  }
  if (line.type == "RULE-SET") {
    const auto set = providers.find(line.payload);
    if (set == providers.end()) return Fail("rule-set '{}' not found", line.payload);
    const RuleBehavior behavior = set->second->Behavior();
    // A set of address ranges has no names to match, so it is an error. A classical set can mix
    // both kinds of rule and gets only a warning.
    if (behavior == RuleBehavior::kIPCIDR) {
      return Fail("rule-set behavior is {}, must be domain or classical", behavior);
    }
    if (behavior == RuleBehavior::kClassical) {
      log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", line.payload,
                  behavior);
    }
  }
  const RulePtr rule = TRY(rules::ParseRule(line, {.providers = &providers}));
  using enum RuleType;
  // The test is on the type of the built rule, not on the text of the line. A MATCH rule looks at
  // no name but is let through as the catch-all.
  for (const RuleType type : {kDomain, kDomainSuffix, kDomainKeyword, kDomainRegex, kDomainWildcard,
                              kGeoSite, kRuleSet, kMatch}) {
    if (rule->RuleType() == type) return rule;
  }
  return Fail("rule type '{}' not supported, only domain-based rules allowed", line.type);
}

// Fills `rules` in rule mode and `host` in the others, never both. In rule mode the entries are
// full rule lines and the fallback servers are not looked at, so their names need rules of their
// own there.
Result<fakeip::Skipper> ParseSkipper(const RawDNS& raw,
                                     const std::vector<dns::NameServer>& fallback,
                                     const RuleProviderMap& providers) {
  fakeip::Skipper skipper{.mode = raw.fake_ip_filter_mode};
  Texts entries = raw.fake_ip_filter;
  if (skipper.mode == FilterMode::kRule) {
    for (const std::string& entry : entries) {
      // The number of rules so far is also the index of this entry, because each earlier entry
      // added exactly one rule or ended the parse.
      RulePtr rule =
          TRY(ParseFakeIPRule(entry, providers),
              fmt::format("dns.fake-ip-filter[{}] [{}] error", skipper.rules.size(), entry));
      skipper.rules.push_back(std::move(rule));
    }
    return skipper;
  }
  // The fallback servers' own names must resolve to where they really are.
  for (const dns::NameServer& server : fallback) {
    const std::string host = UpstreamHost(server);
    // An upstream given by its address needs no entry, as no lookup is made to reach it.
    const bool is_name = trie::IsValidDomain(host) && !IpAddr::ParseOrNone(host).IsValid();
    if (is_name && skipper.mode == FilterMode::kBlackList) entries.push_back(host);
  }
  skipper.host = TRY(ParseDomain(entries, providers));
  return skipper;
}

// Appends to the two filter lists of `out`, one for addresses and one for names. A kind with no
// entries adds no matcher. An error names the list and the index of the entry, as in "DNS
// FallbackIP[2] format error" for the third range.
Status ParseFallbackFilters(const RawFallbackFilter& raw, dns::Config& out) {
  if (raw.geoip) {
    const Result<IpMatcherPtr> foreign = rules::NewGeoIpFallbackFilter(raw.geoip_code);
    if (!foreign) return Fail("load GeoIP dns fallback filter error, {}", foreign.error());
    out.fallback_ip_filter.push_back(*foreign);
  }

  // The ranges are gathered into one set, so they end up as a single matcher however many there
  // are.
  cidr::IpCidrSet ranges;
  // The answers are matched unmapped, an AAAA record of an IPv4-mapped address as IPv4.
  const auto add = [&](std::string_view entry) -> Status {
    const IpPrefix prefix = TRY(IpPrefix::Parse(entry));
    return ranges.AddIpCidr(prefix.Unmap());
  };
  for (size_t i = 0; i < raw.ipcidr.size(); ++i) {
    TRY(add(raw.ipcidr[i]), fmt::format("DNS FallbackIP[{}] format error", i));
  }
  if (!raw.ipcidr.empty())
    out.fallback_ip_filter.push_back(rules::NewIpSetMatcher(std::move(ranges)));

  trie::DomainSet::Builder patterns;
  for (size_t i = 0; i < raw.domain.size(); ++i) {
    TRY(patterns.Insert(raw.domain[i]), fmt::format("DNS FallbackDomain[{}] format error", i));
  }
  if (!raw.domain.empty()) {
    out.fallback_domain_filter.push_back(rules::NewDomainSetMatcher(patterns.Build()));
  }

  // The warning does not switch the lists off: each still becomes a matcher of its own below.
  if (!raw.geosite.empty()) {
    log::Warnln(
        "replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
  }
  for (size_t i = 0; i < raw.geosite.size(); ++i) {
    out.fallback_domain_filter.push_back(
        TRY(rules::NewGeoSiteMatcher(raw.geosite[i]),
            fmt::format("DNS FallbackGeosite[{}] format error", i)));
  }
  return {};
}

}  // namespace

Result<DNS> ParseDNS(const RawDNS& raw, bool store_fake_ip, const RuleProviderMap& providers) {
  // An empty server list is accepted while the section is off; the checks in ParseUpstreams apply
  // either way.
  if (raw.enable && raw.nameserver.empty()) {
    return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  }
  // With rules respected, a query may go out through a proxy, whose own server name then needs
  // upstreams that do not depend on the rules.
  if (raw.respect_rules && raw.proxy_server_nameserver.empty()) {
    return Fail("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty");
  }
  DNS out{.enable = raw.enable,
          .use_system_hosts = raw.use_system_hosts,
          .listen = raw.listen,
          .listen_routing_mark = raw.listen_routing_mark,
          .resolver = {.ipv6 = raw.ipv6,
                       .ipv6_timeout = raw.ipv6_timeout,
                       .cache_algorithm = raw.cache_algorithm,
                       .cache_max_size = raw.cache_max_size},
          .enhancer = {.ipv6 = raw.ipv6,
                       .enhanced_mode = raw.enhanced_mode,
                       .fake_ip_ttl = raw.fake_ip_ttl,
                       .use_hosts = raw.use_hosts}};
  TRY(ParseUpstreams(raw, providers, out.resolver));

  // Both ranges are parsed in every mode, so a malformed one is an error even when no pool is made
  // from it.
  out.fake_ip_range = TRY(ParseRange(raw.fake_ip_range, false));
  const IpPrefix range6 = TRY(ParseRange(raw.fake_ip_range6, true));
  if (raw.enhanced_mode == DNSMode::kFakeIP) {
    const auto pool_over = [&](const IpPrefix& range) -> Result<fakeip::PoolPtr> {
      // An unset range yields a null pool and no error. One family is enough; the check below
      // fails only when both pools are null.
      if (!range.IsValid()) return nullptr;
      return fakeip::New({.ip_net = range, .persistence = store_fake_ip});
    };
    out.enhancer.fake_ip_skipper = TRY(ParseSkipper(raw, out.resolver.fallback, providers));
    out.enhancer.fake_ip_pool = TRY(pool_over(out.fake_ip_range));
    out.enhancer.fake_ip_pool6 = TRY(pool_over(range6));
    if (!out.enhancer.fake_ip_pool && !out.enhancer.fake_ip_pool6) {
      return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // Without fallback servers the filters are neither read nor checked, and `fallback_lazy_query`
  // keeps its default.
  if (!raw.fallback.empty()) {
    TRY(ParseFallbackFilters(raw.fallback_filter, out.resolver));
    out.resolver.fallback_lazy_query = raw.fallback_lazy_query;
  }
  return out;
}

}  // namespace kestrune::config
