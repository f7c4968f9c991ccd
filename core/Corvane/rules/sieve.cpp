#include "core/Corvane/rules/sieve.h"

#include "base/text.h"
#include "base/unicode_case.h"

namespace kestrune::rules {
namespace {

// Longer suffixes go by their last so many labels.
constexpr uint32_t kSuffixLabels = 8;

enum FactIndex : uint32_t {
  kNothing,
  kName,         // a hash of the name
  kLetterPairs,  // a bit for each pair of neighbouring characters in the name
  kAddress,      // the first 32 bits of the destination
  kAddressOnceResolved,
  kFirstSuffix,  // a hash of the last label, then of the last two...
};

uint32_t Mix(uint32_t hash, char c) { return (hash ^ static_cast<uint8_t>(ToLower(c))) * 16777619; }

// Calls `visit(fact, hash)` for the suffixes, shortest first, and gives the hash of the whole.
template <typename Visit>
uint32_t HashSuffixes(std::string_view name, Visit visit) {
  uint32_t hash = 2166136261;
  uint32_t labels = 0;
  for (auto c = name.rbegin(); c != name.rend(); ++c) {
    if (*c == '.' && labels < kSuffixLabels) visit(kFirstSuffix + labels++, hash);
    hash = Mix(hash, *c);
  }
  if (labels < kSuffixLabels) visit(kFirstSuffix + labels, hash);
  return hash;
}

uint32_t LetterPairs(std::string_view text) {
  uint32_t bits = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    bits |= 1u << (Mix(Mix(0, text[i - 1]), text[i]) * 0x9e3779b1 >> 27);
  }
  return bits;
}

}  // namespace

Sieve Sieve::ForName(std::string_view name) {
  return {kName, ~0u, HashSuffixes(name, [](uint32_t, uint32_t) {})};
}

Sieve Sieve::ForSuffix(std::string_view suffix) {
  Sieve sieve;
  HashSuffixes(suffix, [&](uint32_t fact, uint32_t hash) { sieve = {fact, ~0u, hash}; });
  return sieve;
}

Sieve Sieve::ForKeyword(std::string_view keyword) {
  const uint32_t pairs = LetterPairs(keyword);
  return {kLetterPairs, pairs, pairs};
}

Sieve Sieve::ForDestination(const IpPrefix& prefix, bool resolves) {
  const uint32_t mask = prefix.bits() >= 32 ? ~0u : ~(~0u >> prefix.bits());
  return {resolves ? kAddressOnceResolved : kAddress, mask,
          LoadBigEndian<uint32_t>(prefix.addr().bytes())};
}

Facts::Facts(const Metadata& metadata) {
  static_assert(kFirstSuffix + kSuffixLabels <= std::tuple_size_v<decltype(facts_)>);
  // Rules sum up their names in small letters, and ASCII's are taken care of on the way.
  const std::string& host = metadata.RuleHost();
  const std::string folded = IsAscii(host) ? std::string() : ToUnicodeLower(host);
  const std::string_view name = folded.empty() ? std::string_view(host) : folded;
  facts_[kName].bits =
      HashSuffixes(name, [&](uint32_t fact, uint32_t hash) { facts_[fact].bits = hash; });
  facts_[kLetterPairs].bits = LetterPairs(name);
  facts_[kAddressOnceResolved].known = 0;
  SetDestination(metadata.dst_ip);
}

void Facts::Refresh(const Metadata& metadata, const Sieve& called) {
  // A name is only resolved once, so after that an address that is missing stays missing.
  if (called.fact == kAddressOnceResolved) facts_[kAddressOnceResolved].known = ~0u;
  SetDestination(metadata.dst_ip);
}

void Facts::SetDestination(const IpAddr& ip) {
  if (!ip.IsValid()) return;
  facts_[kAddress] = facts_[kAddressOnceResolved] = {LoadBigEndian<uint32_t>(ip.Unmap().bytes())};
}

}  // namespace kestrune::rules
