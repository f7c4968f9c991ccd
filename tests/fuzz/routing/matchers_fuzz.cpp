// The domain trie, the domain set and the prefix set against plain references written here, on
// patterns, names and prefixes taken from the input. The first byte chooses which: even for
// domains, odd for prefixes. The rest is also read as a binary set of either kind.
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "base/text.h"
#include "base/unicode_case.h"
#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/component/trie/domain_trie.h"

using namespace kestrune;

namespace {

void Check(bool holds, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "check on line %u failed\n", static_cast<unsigned>(where.line()));
  std::abort();
}

Bytes Written(const auto& set) {
  ByteWriter writer;
  set.WriteBin(writer);
  return writer.Take();
}

// Where the set and the trie are meant to agree: "*" as a whole label, "+" as the whole first
// label, and text that is valid UTF-8 (the set turns every stray byte into one character).
bool IsPlainPattern(std::string_view pattern) {
  if (!trie::IsValidDomain(pattern) || !IsValidUtf8(pattern)) return false;
  const auto labels = Split(pattern, ".");
  for (size_t i = 0; i < labels.size(); ++i) {
    if (Contains(labels[i], '+') && (i != 0 || labels[i] != "+")) return false;
    if (Contains(labels[i], '*') && labels[i] != "*") return false;
  }
  return true;
}

// From the right: "*" is one label, a leading "+" none or more, a leading empty label one or more.
bool PlainMatch(std::string_view pattern, std::string_view host) {
  const std::string lower_pattern = ToUnicodeLower(pattern);
  const std::string lower_host = ToUnicodeLower(host);
  auto want = Split(lower_pattern, ".");
  auto have = Split(lower_host, ".");
  for (; !want.empty(); want.pop_back(), have.pop_back()) {
    if (want.size() == 1 && want.back() == "+") return true;
    if (have.empty()) return false;
    if (want.size() == 1 && want.back().empty()) return true;
    if (want.back() != "*" && want.back() != have.back()) return false;
  }
  return have.empty();
}

void CheckDomains(std::string_view text) {
  std::vector<std::string_view> patterns;
  std::vector<std::string_view> hosts;
  for (const auto line : Split(text, "\n")) {
    if (line.starts_with('?')) {
      const auto host = line.substr(1);
      if (trie::IsValidDomain(host) && !host.starts_with('.') && IsValidUtf8(host)) {
        hosts.push_back(host);
      }
    } else if (IsPlainPattern(line)) {
      patterns.push_back(line);
    }
  }
  trie::DomainTrie<int> trie;
  trie::DomainSet::Builder builder;
  for (const auto pattern : patterns) {
    Check(trie.Insert(pattern, 0) && builder.Insert(pattern));
  }
  const trie::DomainSet set = builder.Build();
  const Bytes written = Written(set);
  ByteReader reader(written);
  const auto read = trie::DomainSet::ReadBin(reader);
  Check(set.IsEmpty() ? !read : read && Written(*read) == written);

  for (const auto host : hosts) {
    const bool expected = std::any_of(patterns.begin(), patterns.end(),
                                      [&](auto pattern) { return PlainMatch(pattern, host); });
    Check((trie.Search(host) != nullptr) == expected);
    Check(set.Has(host) == expected);
    Check(!read || read->Has(ToUpper(host)) == expected);
  }
}

void CheckPrefixes(ByteView input) {
  std::vector<IpPrefix> prefixes;
  std::vector<IpAddr> addresses;
  bool maps_v4 = false;
  cidr::IpCidrSet set;
  // Each prefix takes 17 bytes: IPv6 when the top bit of the first is set, the prefix length in
  // the others, then the address (its first four bytes for IPv4).
  for (; input.size() >= 17; input = input.subspan(17)) {
    const bool v6 = input[0] & 0x80;
    const IpAddr addr = IpAddr::FromBytes(input.subspan(1, v6 ? 16 : 4));
    const IpPrefix prefix(addr, (input[0] & 0x7f) % (addr.BitLen() + 1));
    Check(static_cast<bool>(set.AddIpCidr(prefix)));
    prefixes.push_back(prefix);
    // A prefix inside the IPv4-mapped block is read back as IPv4.
    maps_v4 |= v6 && addr.Is4In6() && prefix.bits() >= 96;
    const IpAddr last = prefix.Last();
    for (const IpAddr& near : {addr, prefix.Masked().addr(), last, last.Next(), last.Prev()}) {
      if (near.IsValid()) addresses.push_back(near);
    }
  }
  set.Merge();

  std::vector<IpPrefix> listed;
  set.Foreach([&](const IpPrefix& prefix) { return listed.push_back(prefix), true; });
  const Bytes written = Written(set);
  ByteReader reader(written);
  const auto read = cidr::IpCidrSet::ReadBin(reader);
  Check(set.IsEmpty() ? !read : static_cast<bool>(read));

  for (const IpAddr& addr : addresses) {
    const auto within = [&](const IpPrefix& prefix) { return prefix.Contains(addr); };
    const bool expected = std::any_of(prefixes.begin(), prefixes.end(), within);
    Check(set.IsContain(addr) == expected);
    Check(std::any_of(listed.begin(), listed.end(), within) == expected);
    Check(!read || maps_v4 || read->IsContain(addr) == expected);
  }
  // In ascending order, IPv4 first.
  for (size_t i = 1; i < listed.size(); ++i) Check(listed[i - 1].addr() < listed[i].addr());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input = ByteView(data, size).subspan(1);
  if (data[0] % 2 == 0) {
    CheckDomains(AsText(input));
  } else {
    CheckPrefixes(input);
  }

  // Whatever a downloaded payload holds, reading and walking it must end.
  ByteReader names(input);
  if (const auto set = trie::DomainSet::ReadBin(names)) {
    int left = 1000;
    set->Foreach([&](const std::string& pattern) { return (void)set->Has(pattern), --left > 0; });
  }
  ByteReader ranges(input);
  if (const auto set = cidr::IpCidrSet::ReadBin(ranges)) {
    int left = 1000;
    set->Foreach(
        [&](const IpPrefix& prefix) { return (void)set->IsContain(prefix.addr()), --left > 0; });
  }
  return 0;
}
