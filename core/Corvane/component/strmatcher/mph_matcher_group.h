// Tests a name against a whole site list at once: full and domain patterns through a two-level
// perfect hash table, keywords through an automaton, and expressions one by one. One task adds the
// patterns and builds it; after that any number may match names, which must be in lower case
// (ToUnicodeLower), as the group files its patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Corvane/component/strmatcher/ac_automaton.h"
#include "core/Corvane/component/strmatcher/matcher.h"

namespace kestrune::strmatcher {

class MphMatcherGroup {
 public:
  Status AddPattern(std::string_view pattern, Type type);
  // Once, after the last pattern.
  void Build();

  bool Match(std::string_view name) const;

 private:
  bool Lookup(uint32_t rolling_hash, std::string_view text) const;
  size_t SlotOf(std::string_view text, uint32_t seed) const;
  uint32_t Place(const std::vector<uint32_t>& bucket, std::vector<bool>& taken);

  std::vector<std::string> rules_;  // names, and with a dot in front, suffixes
  std::vector<uint32_t> level0_;    // by rolling hash: the seed that spreads the bucket's rules
  std::vector<uint32_t> level1_;    // by seeded hash: a position in `rules_`
  std::vector<std::string> keywords_;
  ACAutomaton automaton_;
  std::vector<Matcher> other_matchers_;
};

}  // namespace kestrune::strmatcher
