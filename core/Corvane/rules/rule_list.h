// An ordered list of rules that finds the first match. It passes over rules that cannot match
// without calling them, so that lists of many thousands stay cheap. Once built, any number of tasks
// may match against it.
#pragma once

#include <map>
#include <memory>

#include "core/Corvane/constant/rule.h"
#include "core/Corvane/rules/sieve.h"

namespace kestrune::rules {

class RuleStatistics;

class RuleList {
 public:
  struct Hit {
    size_t index;
    std::string_view adapter;
  };

  explicit RuleList(std::vector<RulePtr> rules = {});
  // For the main list: rules() then gives each rule inside a RuleWrapper.
  static RuleList WithStatistics(std::vector<RulePtr> rules);

  const std::vector<RulePtr>& rules() const { return rules_; }

  // The first rule from position `from` on that matches.
  std::optional<Hit> Match(Metadata& metadata, const RuleMatchHelper& helper,
                           size_t from = 0) const;

 private:
  std::optional<Hit> Search(Metadata& metadata, const RuleMatchHelper& helper, size_t from) const;

  std::vector<RulePtr> rules_;
  std::vector<Sieve> sieves_;
  std::shared_ptr<RuleStatistics> statistics_;
};

// Register every name with an empty list first; then assign: `*sub_rules[name] = RuleList(rules)`.
// A configuration refuses lists that nest deeper than kMaxSubRuleDepth, and matching stops there.
inline constexpr size_t kMaxSubRuleDepth = 64;
using SubRules = std::map<std::string, std::shared_ptr<RuleList>, std::less<>>;

}  // namespace kestrune::rules
