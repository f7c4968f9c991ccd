// The hits, misses and switches of one rule list. Any task may call it.
//
// A walk down a long list misses thousands of rules, and counting each would cost more than the
// walk. So misses are counted for the whole run, in the few nodes of a segment tree that cover it,
// and a rule's count is the sum over the nodes above it.
#pragma once

#include <atomic>
#include <mutex>

#include "core/Corvane/constant/rule.h"

namespace kestrune::rules {

class RuleStatistics {
 public:
  struct Tally {
    uint64_t count = 0;
    std::chrono::system_clock::time_point last;
  };

  explicit RuleStatistics(size_t rule_count) : rules_(rule_count), misses_(2 * rule_count) {}

  // The rules from `from` up to `end` missed, and the one at `end` hit if there is one.
  void CountWalk(size_t from, size_t end);
  Tally Hits(size_t index) const { return rules_[index].hits.Load(); }
  // Walks that pass a disabled rule do not count.
  Tally Misses(size_t index) const;

  bool IsDisabled(size_t index) const { return rules_[index].disabled; }
  void SetDisabled(size_t index, bool disabled);

 private:
  struct Counter {
    void Add(std::chrono::system_clock::time_point now);
    Tally Load() const { return {count, last}; }

    std::atomic<uint64_t> count = 0;
    std::atomic<std::chrono::system_clock::time_point> last;
  };
  struct PerRule {
    Counter hits;
    std::atomic<bool> disabled = false;
    // When it was last switched: its own misses, and the walks that had passed it.
    Tally settled;
    uint64_t passed = 0;
  };

  Tally WalksPast(size_t index) const;
  Tally MissesLocked(size_t index) const;

  std::vector<PerRule> rules_;
  std::vector<Counter> misses_;  // node n covers nodes 2n and 2n + 1; the leaves are the rules
  mutable std::mutex switch_mutex_;
};

// Shows a rule with its share of the statistics.
RulePtr NewRuleWrapper(RulePtr rule, std::shared_ptr<RuleStatistics> statistics, size_t index);

}  // namespace kestrune::rules
