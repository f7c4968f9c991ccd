/*
 * Counts how often each rule was hit or passed over, without touching every rule on each walk.
 * Hits are kept per rule, misses in a tree laid out in an array: with n rules, rule i has its leaf
 * at n + i, and the parent of a node is at half its position. CountWalk marks the few nodes that
 * cover the passed range, and WalksPast adds up the path from a leaf to the root. SetDisabled
 * settles a rule's count, so that walks during its disabled time are left out.
 */
#include "core/Corvane/rules/rule_statistics.h"

namespace kestrune::rules {
namespace {

using WallTime = std::chrono::system_clock::time_point;

class CountedRule final : public RuleWrapper {
 public:
  CountedRule(RulePtr rule, std::shared_ptr<RuleStatistics> statistics, size_t index)
      : rule_(std::move(rule)), statistics_(std::move(statistics)), index_(index) {}

  kestrune::RuleType RuleType() const override { return rule_->RuleType(); }
  std::string Payload() const override { return rule_->Payload(); }
  const std::string& Adapter() const override { return rule_->Adapter(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  RulePtr Unwrap() const override { return rule_; }

  // The list that calls this does the counting.
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    return IsDisabled() ? std::nullopt : rule_->Match(metadata, helper);
  }

  bool IsDisabled() const override { return statistics_->IsDisabled(index_); }
  void SetDisabled(bool disabled) override { statistics_->SetDisabled(index_, disabled); }
  uint64_t HitCount() const override { return statistics_->Hits(index_).count; }
  uint64_t MissCount() const override { return statistics_->Misses(index_).count; }
  WallTime HitAt() const override { return statistics_->Hits(index_).last; }
  WallTime MissAt() const override { return statistics_->Misses(index_).last; }

 private:
  const RulePtr rule_;
  const std::shared_ptr<RuleStatistics> statistics_;
  const size_t index_;
};

}  // namespace

void RuleStatistics::Counter::Add(WallTime now) {
  // Count and time are two separate relaxed writes, so a reader may see the new count with the
  // older time.
  count.fetch_add(1, std::memory_order_relaxed);
  last.store(now, std::memory_order_relaxed);
}

void RuleStatistics::CountWalk(size_t from, size_t end) {
  const WallTime now = std::chrono::system_clock::now();
  if (end < rules_.size()) rules_[end].hits.Add(now);
  // The range runs from `from` up to but not including `end`, so the rule that was hit gets no
  // miss. With 8 rules, from 1 and end 5 become 9 and 13: node 9 takes rule 1, node 12 takes rule
  // 4, and one level up node 5 takes rules 2 and 3.
  for (from += rules_.size(), end += rules_.size(); from < end; from /= 2, end /= 2) {
    if (from % 2 == 1) misses_[from++].Add(now);
    if (end % 2 == 1) misses_[--end].Add(now);
  }
}

RuleStatistics::Tally RuleStatistics::WalksPast(size_t index) const {
  Tally walks;
  // For rule 3 of 8 this visits nodes 11, 5, 2 and 1. A walk marks at most one node on such a
  // path, so it is not counted twice.
  for (size_t node = index + rules_.size(); node > 0; node /= 2) {
    const Tally covering = misses_[node].Load();
    walks = {walks.count + covering.count, std::max(walks.last, covering.last)};
  }
  return walks;
}

// Needs switch_mutex_ held. With 4 misses settled when 10 walks had passed, 13 walks now give 4 +
// 13 - 10 = 7. If no walk has come since, the settled time is kept, as walks.last may belong to a
// walk from the disabled time.
RuleStatistics::Tally RuleStatistics::MissesLocked(size_t index) const {
  const PerRule& rule = rules_[index];
  const Tally walks = WalksPast(index);
  if (rule.disabled || walks.count == rule.passed) return rule.settled;
  return {rule.settled.count + walks.count - rule.passed, walks.last};
}

RuleStatistics::Tally RuleStatistics::Misses(size_t index) const {
  const std::lock_guard lock(switch_mutex_);
  return MissesLocked(index);
}

void RuleStatistics::SetDisabled(size_t index, bool disabled) {
  const std::lock_guard lock(switch_mutex_);
  PerRule& rule = rules_[index];
  // Must come before the two lines below, because it still needs the old `passed` and `disabled`.
  // If a rule with 7 misses is disabled for 5 walks, enabling it settles 7 again and moves
  // `passed` up by 5, so those walks do not count.
  rule.settled = MissesLocked(index);
  rule.passed = WalksPast(index).count;
  rule.disabled = disabled;
}

RulePtr NewRuleWrapper(RulePtr rule, std::shared_ptr<RuleStatistics> statistics, size_t index) {
  return std::make_shared<CountedRule>(std::move(rule), std::move(statistics), index);
}

}  // namespace kestrune::rules
