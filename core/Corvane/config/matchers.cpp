/*
 * Turns the written lists of names and addresses into matchers. An entry that names geo lists or
 * rule sets gives one matcher for each of them, while the plain entries of a whole list are
 * collected into one set that goes last. ParseDomainLists deals with a single entry, and an empty
 * result from it tells the caller that the entry is a plain pattern.
 */
#include "core/Corvane/config/matchers.h"

#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/rules/matchers.h"

namespace kestrune::config {
namespace {

// Gives "a" and "b" for "geosite:a,b", and nothing when the entry starts otherwise. The prefix
// must end in a colon, which is what makes the second piece of the split exist. The results are
// views into `entry`, which has to outlive them.
std::vector<std::string_view> NamesAfter(std::string_view prefix, std::string_view entry) {
  if (!StartsWithIgnoreCase(entry, prefix)) return {};
  return Split(Split(entry, ":")[1], ",");
}

// A set of the wanted kind passes, a classical one passes with a warning since it may hold rules
// of either kind, and the remaining kind is an error. `wanted` is either kDomain or kIPCIDR.
Result<RuleProviderPtr> FindRuleSet(std::string_view name, RuleBehavior wanted,
                                    const RuleProviderMap& providers) {
  const auto found = providers.find(name);
  if (found == providers.end()) return Fail("not found rule-set: {}", name);
  const bool domain = wanted == RuleBehavior::kDomain;
  const RuleBehavior behavior = found->second->Behavior();
  if (behavior == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain {} rule", name, behavior,
                domain ? "domain" : "ip");
  } else if (behavior != wanted) {
    return Fail("rule provider type error, except {},actual {}", domain ? "domain" : "ipcidr",
                behavior);
  }
  return found->second;
}

}  // namespace

Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const Texts& entries,
                                              const RuleProviderMap& providers) {
  std::vector<IpMatcherPtr> matchers;
  cidr::IpCidrSet ranges;
  for (const std::string& entry : entries) {
    // If the count has not grown after both loops, the entry named no list and is read as a range.
    const size_t before = matchers.size();
    for (const std::string_view country : NamesAfter("geoip:", entry)) {
      matchers.push_back(TRY(rules::NewGeoIpMatcher(country)));
    }
    for (const std::string_view name : NamesAfter("rule-set:", entry)) {
      const RuleProviderPtr set = TRY(FindRuleSet(name, RuleBehavior::kIPCIDR, providers));
      matchers.push_back(rules::NewRuleSetIpMatcher(set));
    }
    if (matchers.size() == before) {
      // The addresses that the list is asked about are never IPv4-mapped.
      const IpPrefix prefix = TRY(IpPrefix::Parse(entry));
      TRY(ranges.AddIpCidr(prefix.Unmap()));
    }
  }
  // With no plain ranges there is no set matcher, so an empty list gives an empty result.
  if (!ranges.IsEmpty()) matchers.push_back(rules::NewIpSetMatcher(std::move(ranges)));
  return matchers;
}

Result<std::vector<DomainMatcherPtr>> ParseDomainLists(std::string_view entry,
                                                       const RuleProviderMap& providers) {
  std::vector<DomainMatcherPtr> matchers;
  for (const std::string_view list : NamesAfter("geosite:", entry)) {
    matchers.push_back(TRY(rules::NewGeoSiteMatcher(list)));
  }
  for (const std::string_view name : NamesAfter("rule-set:", entry)) {
    const RuleProviderPtr set = TRY(FindRuleSet(name, RuleBehavior::kDomain, providers));
    matchers.push_back(rules::NewRuleSetDomainMatcher(set));
  }
  return matchers;
}

Result<std::vector<DomainMatcherPtr>> ParseDomain(const Texts& entries,
                                                  const RuleProviderMap& providers) {
  std::vector<DomainMatcherPtr> matchers;
  trie::DomainSet::Builder patterns;
  for (const std::string& entry : entries) {
    const auto lists = TRY(ParseDomainLists(entry, providers));
    matchers.insert(matchers.end(), lists.begin(), lists.end());
    // Only an entry that named no list is a pattern; "rule-set:a" must not reach the builder.
    if (lists.empty()) TRY(patterns.Insert(entry));
  }
  if (trie::DomainSet set = patterns.Build(); !set.IsEmpty()) {
    matchers.push_back(rules::NewDomainSetMatcher(std::move(set)));
  }
  return matchers;
}

}  // namespace kestrune::config
