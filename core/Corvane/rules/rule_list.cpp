/*
 * Finds the first matching rule by testing a small Sieve per rule and calling only the rules whose
 * sieve passes. rules_ and sieves_ run in parallel, so an index into one must always fit the
 * other. Match wraps Search and, on a list with statistics, records how far the walk went.
 */
#include "core/Corvane/rules/rule_list.h"

#include "core/Corvane/rules/base_rule.h"
#include "core/Corvane/rules/rule_statistics.h"

namespace kestrune::rules {

RuleList::RuleList(std::vector<RulePtr> rules) : rules_(std::move(rules)) {
  sieves_.reserve(rules_.size());
  for (const RulePtr& rule : rules_) {
    const auto* plain = dynamic_cast<const ConditionRule*>(rule.get());
    sieves_.push_back(plain != nullptr ? plain->sieve() : Sieve());
  }
}

RuleList RuleList::WithStatistics(std::vector<RulePtr> rules) {
  // The constructor must see the bare rules, as it takes their sieves by a cast on their own type;
  // wrapping them comes after.
  RuleList list(std::move(rules));
  list.statistics_ = std::make_shared<RuleStatistics>(list.rules_.size());
  for (size_t i = 0; i < list.rules_.size(); ++i) {
    list.rules_[i] = NewRuleWrapper(list.rules_[i], list.statistics_, i);
  }
  return list;
}

std::optional<RuleList::Hit> RuleList::Match(Metadata& metadata, const RuleMatchHelper& helper,
                                             size_t from) const {
  const auto hit = Search(metadata, helper, from);
  // Without a hit the walk ends at the size of the list. Rules that the sieve skipped count as
  // passed too.
  if (statistics_) statistics_->CountWalk(from, hit ? hit->index : rules_.size());
  return hit;
}

std::optional<RuleList::Hit> RuleList::Search(Metadata& metadata, const RuleMatchHelper& helper,
                                              size_t from) const {
  Facts facts(metadata);
  const auto passes = [&facts](const Sieve& sieve) { return facts.Passes(sieve); };
  // `from` must not exceed the number of rules; when equal, nothing is searched.
  for (auto sieve = sieves_.begin() + from;
       (sieve = std::find_if(sieve, sieves_.end(), passes)) != sieves_.end(); ++sieve) {
    const size_t index = sieve - sieves_.begin();
    // It must not reach Refresh, which would take the name for resolved.
    if (statistics_ && statistics_->IsDisabled(index)) continue;
    if (const RuleMatch adapter = rules_[index]->Match(metadata, helper)) {
      return Hit{index, *adapter};
    }
    // The rule just called may have changed the metadata, so the facts are brought up to date
    // before the next sieves are tested.
    facts.Refresh(metadata, *sieve);
  }
  return std::nullopt;
}

}  // namespace kestrune::rules
