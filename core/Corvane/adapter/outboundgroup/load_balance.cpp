#include <libpsl.h>

#include "base/text.h"
#include "core/Corvane/adapter/outboundgroup/group_base.h"
#include "core/Corvane/adapter/outboundgroup/kinds.h"
#include "core/Corvane/common/lru_cache.h"
#include "core/Corvane/common/map_hash.h"
#include "platform/random.h"

namespace kestrune::outboundgroup {
namespace {

using ProxyList = std::vector<ProxyPtr>;
constexpr int kPicks = 5;

// The same for all the hosts of one site.
std::string DestinationKey(const Metadata& metadata) {
  if (IpAddr::ParseOrNone(metadata.host).IsValid()) return metadata.host;
  const std::string host = ToLower(metadata.host);
  if (const char* site = psl_registrable_domain(psl_builtin(), host.c_str())) return site;
  return metadata.dst_ip.IsValid() ? metadata.dst_ip.ToString() : "";
}

// Lamping and Veach, "A Fast, Minimal Memory, Consistent Hash Algorithm".
size_t JumpHash(uint64_t key, size_t buckets) {
  uint64_t bucket = 0;
  for (uint64_t next = 0; next < buckets;) {
    bucket = next;
    key = key * 2862933555777941757 + 1;
    next = static_cast<uint64_t>(static_cast<double>(bucket + 1) *
                                 (0x1p31 / static_cast<double>((key >> 33) + 1)));
  }
  return bucket;
}

class LoadBalance : public GroupBase {
 public:
  LoadBalance(GroupCommonOption option, MemberSources sources)
      : GroupBase(AdapterType::kLoadBalance, std::move(option), std::move(sources)) {}

  std::string Now() override { return {}; }
  bool SupportUDP() override { return !option().disable_udp; }

  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override {
    const Members members = GetProxies(touch);
    return (*members)[Pick(*members, metadata, touch)];
  }

 protected:
  virtual size_t Pick(const ProxyList& members, const Metadata& metadata, bool touch) = 0;

  // Going round from `start`. None when all are dead.
  std::optional<size_t> FirstAlive(const ProxyList& members, size_t start = 0) const {
    for (size_t step = 0; step < members.size(); ++step) {
      const size_t index = (start + step) % members.size();
      if (IsAlive(members[index])) return index;
    }
    return std::nullopt;
  }

  size_t PickByHash(const ProxyList& members, uint64_t hash) const {
    for (int attempt = 0; attempt < kPicks; ++attempt) {
      const size_t index = JumpHash(hash + attempt, members.size());
      if (IsAlive(members[index])) return index;
    }
    return FirstAlive(members).value_or(0);
  }
};

class ConsistentHashing final : public LoadBalance {
  using LoadBalance::LoadBalance;

  size_t Pick(const ProxyList& members, const Metadata& metadata, bool) override {
    return PickByHash(members, MapHash(DestinationKey(metadata)));
  }
};

class RoundRobin final : public LoadBalance {
  using LoadBalance::LoadBalance;

  size_t Pick(const ProxyList& members, const Metadata&, bool touch) override {
    const std::lock_guard lock(mutex_);
    const std::optional<size_t> index = FirstAlive(members, next_);
    if (index && touch) next_ = *index + 1;
    return index.value_or(0);
  }

  std::mutex mutex_;
  size_t next_ = 0;
};

class StickySessions final : public LoadBalance {
  using LoadBalance::LoadBalance;

  size_t Pick(const ProxyList& members, const Metadata& metadata, bool) override {
    const uint64_t session = MapHash(metadata.src_ip.ToString() + DestinationKey(metadata));
    const std::lock_guard lock(mutex_);  // a page's first connections come together
    const std::optional<size_t> kept = sessions_.Get(session);
    if (kept && *kept < members.size() && IsAlive(members[*kept])) return *kept;
    const size_t index = PickByHash(members, platform::FastRandom());
    sessions_.Set(session, index);
    return index;
  }

  std::mutex mutex_;
  LruCache<uint64_t, size_t> sessions_{{.size = 1000, .age = 600s}};
};

}  // namespace

Result<ProxyGroupPtr> NewLoadBalance(GroupCommonOption option, MemberSources sources,
                                     std::string_view strategy) {
  if (strategy.empty() || strategy == "consistent-hashing") {
    return std::make_shared<ConsistentHashing>(std::move(option), std::move(sources));
  }
  if (strategy == "round-robin")
    return std::make_shared<RoundRobin>(std::move(option), std::move(sources));
  if (strategy == "sticky-sessions")
    return std::make_shared<StickySessions>(std::move(option), std::move(sources));
  return Fail("unsupported strategy: {}", strategy);
}

}  // namespace kestrune::outboundgroup
