#include "core/Corvane/component/strmatcher/mph_matcher_group.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "base/text.h"
#include "base/unicode_case.h"

namespace kestrune::strmatcher {
namespace {

// Natural lists find a seed for each bucket within a few dozen tries. A list can be made whose
// names share one first-level slot, and so one bucket that no seed spreads: its names are searched
// for.
constexpr uint32_t kMaxSeeds = 1 << 12;
constexpr uint32_t kUnplaced = UINT32_MAX;

// Runs from the end of a text, so that one pass gives the hash of every suffix.
uint32_t Roll(uint32_t hash, char byte) { return hash * 16777619 + static_cast<uint8_t>(byte); }

uint64_t SeededHash(std::string_view text, uint64_t seed) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15;
  uint64_t hash = (seed + 1) * kMultiplier;
  for (const char byte : text) {
    hash = (hash ^ static_cast<uint8_t>(byte)) * kMultiplier;
    hash ^= hash >> 32;
  }
  return hash;
}

}  // namespace

Status MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  // In the table, a name with a dot in front would pass for a suffix.
  if (type == Type::kRegexp || (type != Type::kKeyword && pattern.starts_with('.'))) {
    Matcher matcher =
        TRY(Matcher::New(type, type == Type::kRegexp ? pattern : ToUnicodeLower(pattern)));
    other_matchers_.push_back(std::move(matcher));
  } else if (type == Type::kKeyword) {
    keywords_.push_back(ToUnicodeLower(pattern));
  } else {
    rules_.push_back(ToUnicodeLower(pattern));
    if (type == Type::kDomain) rules_.push_back("." + rules_.back());
  }
  return {};
}

void MphMatcherGroup::Build() {
  automaton_ = ACAutomaton(std::exchange(keywords_, {}));
  std::sort(rules_.begin(), rules_.end());
  rules_.erase(std::unique(rules_.begin(), rules_.end()), rules_.end());
  rules_.shrink_to_fit();

  level0_.resize(std::bit_ceil(rules_.size() / 4 + 1));
  // Some slack keeps the search for the last buckets' seeds short.
  level1_.resize(std::bit_ceil(rules_.size() + rules_.size() / 4 + 1));
  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  for (uint32_t i = 0; i < rules_.size(); ++i) {
    const uint32_t hash = std::accumulate(rules_[i].rbegin(), rules_[i].rend(), 0u, Roll);
    buckets[hash & (buckets.size() - 1)].push_back(i);
  }

  std::vector<uint32_t> order(buckets.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> taken(level1_.size());
  for (const uint32_t bucket : order) level0_[bucket] = Place(buckets[bucket], taken);
}

// Finds the seed under which every rule of a bucket gets a free slot, or gives kUnplaced.
uint32_t MphMatcherGroup::Place(const std::vector<uint32_t>& bucket, std::vector<bool>& taken) {
  std::vector<size_t> slots;
  for (uint32_t seed = 0; seed < kMaxSeeds; ++seed) {
    for (const uint32_t rule : bucket) {
      const size_t slot = SlotOf(rules_[rule], seed);
      if (taken[slot]) break;
      taken[slot] = true;
      level1_[slot] = rule;
      slots.push_back(slot);
    }
    if (slots.size() == bucket.size()) return seed;
    for (const size_t slot : slots) taken[slot] = false;
    slots.clear();
  }
  return kUnplaced;
}

size_t MphMatcherGroup::SlotOf(std::string_view text, uint32_t seed) const {
  return SeededHash(text, seed) & (level1_.size() - 1);
}

bool MphMatcherGroup::Lookup(uint32_t rolling_hash, std::string_view text) const {
  if (rules_.empty()) return false;
  const uint32_t seed = level0_[rolling_hash & (level0_.size() - 1)];
  if (seed == kUnplaced) return std::binary_search(rules_.begin(), rules_.end(), text);
  return rules_[level1_[SlotOf(text, seed)]] == text;
}

bool MphMatcherGroup::Match(std::string_view name) const {
  uint32_t hash = 0;
  for (size_t i = name.size(); i-- > 0;) {
    hash = Roll(hash, name[i]);
    if (name[i] == '.' && Lookup(hash, name.substr(i))) return true;
  }
  return Lookup(hash, name) || automaton_.Match(name) ||
         std::any_of(other_matchers_.begin(), other_matchers_.end(),
                     [&](const Matcher& matcher) { return matcher.Match(name); });
}

}  // namespace kestrune::strmatcher
