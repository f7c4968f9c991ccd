/*
 * Answers for one name at a time, either by the first rule that matches or by looking it up in the
 * host list, which the mode can invert.
 */
#include "core/Corvane/component/fakeip/skipper.h"

namespace kestrune::fakeip {

bool Skipper::ShouldSkipped(std::string_view domain) const {
  if (mode == FilterMode::kRule) {
    Metadata metadata{.host = std::string(domain)};
    for (const RulePtr& rule : rules) {
      if (const RuleMatch action = rule->Match(metadata, {})) return *action == kUseRealIP;
    }
    return false;
  }
  const bool listed = std::any_of(host.begin(), host.end(), [&](const DomainMatcherPtr& matcher) {
    return matcher->MatchDomain(domain);
  });
  // A listed name is skipped under kBlackList; under kWhiteList the comparison flips, so an
  // unlisted one is.
  return listed != (mode == FilterMode::kWhiteList);
}

}  // namespace kestrune::fakeip
