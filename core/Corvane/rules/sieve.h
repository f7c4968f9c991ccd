// A test of a few instructions that rules out most plain rules without calling them. A connection
// is summed up in a few numbers, its facts, and a rule in the bits that one of them must have. A
// rule that is let through may still miss; one that is held back would have missed.
#pragma once

#include <array>
#include <cstdint>

#include "core/Corvane/constant/metadata.h"

namespace kestrune::rules {

// By default it lets everything through.
struct Sieve {
  static Sieve ForName(std::string_view name);
  static Sieve ForSuffix(std::string_view suffix);
  static Sieve ForKeyword(std::string_view keyword);
  // `resolves`: the rule must be called while the address is not known yet.
  static Sieve ForDestination(const IpPrefix& prefix, bool resolves);

  uint32_t fact = 0;
  uint32_t mask = 0;
  uint32_t bits = 0;
};

class Facts {
 public:
  explicit Facts(const Metadata& metadata);

  bool Passes(const Sieve& sieve) const {
    const Fact& fact = facts_.data()[sieve.fact];
    return ((fact.bits ^ sieve.bits) & sieve.mask & fact.known) == 0;
  }

  // After a rule has been called and has missed, since it may have resolved the destination.
  void Refresh(const Metadata& metadata, const Sieve& called);

 private:
  struct Fact {
    uint32_t bits = 0;
    uint32_t known = ~0u;
  };

  void SetDestination(const IpAddr& ip);

  std::array<Fact, 16> facts_;
};

}  // namespace kestrune::rules
