/*
 * Builds matchers from named lists and keeps them up to date while others use them. Sites and
 * Networks each read a file and index one list. Followed shares the built list among all matchers
 * of the same name, and replaces it when a shared generation number has moved on. The matcher
 * classes take one snapshot per question and apply negation themselves, so the shared list stays
 * free of it.
 */
#include "core/Corvane/component/geodata/lists.h"

#include "base/text.h"
#include "base/unicode_case.h"
#include "core/Corvane/common/singleflight.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/geodata/dat_file.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/strmatcher/mph_matcher_group.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"

namespace kestrune::geodata {
namespace {

// An entry sits in either the set or the group, so a lookup has to ask both. The count covers the
// entries kept after filtering by attribute.
struct Sites {
  static Result<Sites> Build(const std::string& name);

  trie::DomainSet set;
  strmatcher::MphMatcherGroup group;
  int count = 0;
};

struct Networks {
  static Result<Networks> Build(const std::string& country);

  cidr::IpCidrSet set;
  bool reverse_match = false;
  int count = 0;
};

Result<Sites> Sites::Build(const std::string& name) {
  const CutText parts = Cut(name, "@");
  const std::string_view list = Trim(parts.before);
  const auto wanted = Fields(parts.after, "@ ");
  const std::string bytes = TRY(ReadForList(LoaderName(), Paths().GeoSite(), list));
  const auto entries = TRY(LoadSiteByBytes(bytes, list));

  const bool succinct = SiteMatcherName() == "succinct";
  Sites sites;
  trie::DomainSet::Builder names;
  for (const SiteEntry& entry : entries) {
    // An entry must have every wanted attribute: "list@a@b" drops one that has only a. With none
    // wanted, all_of over nothing is true and everything stays. The exact comparison works because
    // the matcher's name and the entries' attributes are both in lower case.
    if (!std::all_of(wanted.begin(), wanted.end(), [&](std::string_view attribute) {
          return std::count(entry.attributes.begin(), entry.attributes.end(), attribute) > 0;
        })) {
      continue;
    }
    ++sites.count;
    const bool subdomains = entry.type == strmatcher::Type::kDomain;
    // For the succinct matcher, a kDomain value such as example.com goes into the set as
    // "+.example.com" and a kFull one as it is. Keywords, regular expressions and names that
    // Insert turns down go to the group. With the other matcher all entries go there and the set
    // stays empty.
    if (succinct && (subdomains || entry.type == strmatcher::Type::kFull) &&
        names.Insert(subdomains ? "+." + entry.value : entry.value)) {
      continue;
    }
    TRY(sites.group.AddPattern(entry.value, entry.type));
  }
  sites.set = names.Build();
  sites.group.Build();
  return sites;
}

Result<Networks> Networks::Build(const std::string& country) {
  const std::string bytes = TRY(ReadForList(LoaderName(), Paths().GeoIP(), country));
  const IpList list = TRY(LoadIPByBytes(bytes, country));
  // The count is taken from the list as read, so Merge below does not change it.
  Networks networks{{}, list.reverse_match, static_cast<int>(list.prefixes.size())};
  for (const IpPrefix& prefix : list.prefixes) TRY(networks.set.AddIpCidr(prefix));
  networks.set.Merge();
  return networks;
}

// The current version of one list.
template <typename List>
class Followed {
 public:
  using ListPtr = std::shared_ptr<const List>;

  explicit Followed(std::string name) : name_(std::move(name)) {}

  // The order matters. With the generation raised first, a matcher could notice the change, fetch
  // the old list from the cache that is not yet reset, and take itself for current.
  static void ClearCache() {
    Shared().lists.Reset();
    ++Shared().generation;
  }

  // Do is keyed by name and stores its results, so matchers of one list share a single build. On
  // failure the function returns before Store, which leaves the earlier version in place.
  Status Load() const {
    ListPtr list = TRY(Shared().lists.Do(name_, [this]() -> Result<ListPtr> {
      List built = TRY(RunBlocking([this] { return List::Build(name_); }));
      return std::make_shared<const List>(std::move(built));
    }));
    list_.Store(std::move(list));
    return {};
  }

  // The first caller after a change waits for the new version; others go on with the old one.
  ListPtr Get() const {
    const unsigned generation = Shared().generation;
    // The plain read keeps the usual case cheap, and the exchange picks one caller. If two see 3
    // while the generation is 4, the first gets 3 back and loads; the second gets 4 and goes on.
    // As seen_ moves before the load, a failed one is not tried again until the next change.
    if (seen_ != generation && seen_.exchange(generation) != generation) {
      if (const Status loaded = Load(); !loaded) {
        log::Warnln("[GEO] can't reload {}: {}", name_, loaded.error());
      }
    }
    return list_.Load();
  }

 private:
  struct Cache {
    Group<ListPtr> lists{StoreResult::kYes};
    std::atomic<unsigned> generation = 0;
  };
  // One cache for each type of list, so clearing the sites leaves the networks alone.
  static Cache& Shared() {
    static auto* const cache = new Cache();
    return *cache;
  }

  const std::string name_;
  // Taken at construction, before the first Load. A clear that falls between the two leads to one
  // more load at the next use instead of being missed.
  mutable std::atomic<unsigned> seen_ = Shared().generation.load();
  mutable TypedValue<ListPtr> list_;
};

class FollowedSites final : public SiteMatcher, public Followed<Sites> {
 public:
  // The "!" is taken off before the name becomes the cache key, so "!CN" and "cn" share one list
  // and differ only in negated_.
  explicit FollowedSites(std::string_view name)
      : Followed(ToLower(TrimPrefix(name, "!"))), negated_(name.starts_with('!')) {}

  int Count() const override { return Get()->count; }
  bool MatchDomain(std::string_view domain) const override {
    // Without this a negated matcher would accept an empty name, as it is in no list.
    if (domain.empty()) return false;
    const auto sites = Get();
    return (sites->set.Has(domain) || sites->group.Match(ToUnicodeLower(domain))) != negated_;
  }

 private:
  const bool negated_;
};

class FollowedNetworks final : public CountryMatcher, public Followed<Networks> {
 public:
  using Followed::Followed;

  int Count() const override { return Get()->count; }
  bool MatchIp(const IpAddr& ip) const override {
    const auto networks = Get();
    // An invalid address matches nothing, even for a reversed list. For a valid one that is not in
    // the set, false != true makes a reversed list match.
    return ip.IsValid() && networks->set.IsContain(ip.Unmap()) != networks->reverse_match;
  }
};

}  // namespace

Result<std::shared_ptr<const SiteMatcher>> LoadGeoSiteMatcher(std::string_view name) {
  auto matcher = std::make_shared<FollowedSites>(name);
  // The first load happens here, so that a missing file or list reaches the caller as an error.
  // Later failures are only logged.
  TRY(matcher->Load(), "load GeoSite data error");
  return matcher;
}

Result<std::shared_ptr<const CountryMatcher>> LoadGeoIPMatcher(std::string_view country) {
  auto matcher = std::make_shared<FollowedNetworks>(ToLower(country));
  TRY(matcher->Load(), "load GeoIP data error");
  return matcher;
}

void ClearGeoSiteCache() { Followed<Sites>::ClearCache(); }
void ClearGeoIPCache() { Followed<Networks>::ClearCache(); }

}  // namespace kestrune::geodata
