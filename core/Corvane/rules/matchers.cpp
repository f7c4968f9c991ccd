/*
 * Turns functions, rules, providers and sets into the two matcher interfaces, one for addresses
 * and one for names. MatchIpBy and MatchDomainBy wrap any callable. For rules and providers the
 * callable builds a connection record that holds nothing but the address or name in question, runs
 * Match on it and keeps just whether there was a hit. The geo matchers get their rule from
 * ParseRule and pass on its error if it can't be built.
 */
#include "core/Corvane/rules/matchers.h"

#include "core/Corvane/rules/parser.h"

namespace kestrune::rules {
namespace {

// The callable is kept by value and called from a const method, so it must be callable when const.
// What it needs has to be captured so that it lives as long as the matcher.
template <typename Test>
IpMatcherPtr MatchIpBy(Test test) {
  struct Matcher final : IpMatcher {
    explicit Matcher(Test&& held) : test(std::move(held)) {}
    bool MatchIp(const IpAddr& ip) const override { return test(ip); }
    Test test;
  };
  return std::make_shared<Matcher>(std::move(test));
}

template <typename Test>
DomainMatcherPtr MatchDomainBy(Test test) {
  struct Matcher final : DomainMatcher {
    explicit Matcher(Test&& held) : test(std::move(held)) {}
    bool MatchDomain(std::string_view domain) const override { return test(domain); }
    Test test;
  };
  return std::make_shared<Matcher>(std::move(test));
}

// These ask a rule or a provider about a connection of which nothing else is known.
template <typename Rules>
IpMatcherPtr AskAboutIp(std::shared_ptr<Rules> rules) {
  return MatchIpBy([rules](const IpAddr& ip) {
    // A new record for each question, so nothing that a geo rule notes about one address reaches
    // the next. The empty helper offers neither resolving nor a process lookup.
    Metadata metadata{.dst_ip = ip};
    return static_cast<bool>(rules->Match(metadata, {}));
  });
}

template <typename Rules>
DomainMatcherPtr AskAboutDomain(std::shared_ptr<Rules> rules) {
  return MatchDomainBy([rules](std::string_view domain) {
    Metadata metadata{.host = std::string(domain)};
    return static_cast<bool>(rules->Match(metadata, {}));
  });
}

}  // namespace

Result<IpMatcherPtr> NewGeoIpMatcher(std::string_view country) {
  // The target stays empty. A match still counts, since what is tested is whether there is a
  // result and not what it says.
  const RuleLine line{"GEOIP", std::string(country)};
  const RulePtr rule = TRY(ParseRule(line));
  return AskAboutIp(rule);
}

Result<IpMatcherPtr> NewGeoIpFallbackFilter(std::string_view country) {
  // Asked first and separately, because an address on the LAN would otherwise pass as one from
  // abroad whenever the country's data doesn't list it.
  const IpMatcherPtr lan = TRY(NewGeoIpMatcher("lan"));
  const IpMatcherPtr home = TRY(NewGeoIpMatcher(country));
  return MatchIpBy(
      [lan, home](const IpAddr& ip) { return !lan->MatchIp(ip) && !home->MatchIp(ip); });
}

Result<DomainMatcherPtr> NewGeoSiteMatcher(std::string_view list) {
  const RuleLine line{"GEOSITE", std::string(list)};
  const RulePtr rule = TRY(ParseRule(line));
  return AskAboutDomain(rule);
}

IpMatcherPtr NewRuleSetIpMatcher(RuleProviderPtr provider) {
  return AskAboutIp(std::move(provider));
}

DomainMatcherPtr NewRuleSetDomainMatcher(RuleProviderPtr provider) {
  return AskAboutDomain(std::move(provider));
}

IpMatcherPtr NewIpSetMatcher(cidr::IpCidrSet set) {
  // Has to happen before the move: inside the matcher the set is const.
  set.Merge();
  return MatchIpBy([set = std::move(set)](const IpAddr& ip) { return set.IsContain(ip); });
}

DomainMatcherPtr NewDomainSetMatcher(trie::DomainSet set) {
  // The matcher owns the set, so later changes to the caller's copy don't reach it.
  return MatchDomainBy([set = std::move(set)](std::string_view name) { return set.Has(name); });
}

}  // namespace kestrune::rules
