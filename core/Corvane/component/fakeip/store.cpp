/*
 * Keeps pairs of name and address that can be looked up from either side, in memory up to a fixed
 * number or in the cache file. The memory store holds its order of use in the map by address
 * alone, so a lookup by name has to touch that map too. The file store checks each answer against
 * the opposite direction before giving it out, and also saves the pool's position under two
 * reserved keys.
 */
#include "core/Corvane/component/fakeip/store.h"

#include <unordered_map>

#include "core/Corvane/common/ordered_map.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"

namespace kestrune::fakeip {
namespace {

class MemoryStore final : public Store {
 public:
  // At least 1, since Put evicts when Len() >= size_: with a size of 0 an empty map would pass
  // that test and have no oldest entry to drop.
  explicit MemoryStore(size_t size) : size_(std::max<size_t>(size, 1)) {}

  std::optional<IpAddr> GetByHost(const std::string& host) override {
    const auto found = by_host_.find(host);
    if (found == by_host_.end()) return std::nullopt;
    by_ip_.GetAndMoveToBack(found->second);
    return found->second;
  }

  std::optional<std::string> GetByIP(const IpAddr& ip) override {
    const std::string* host = by_ip_.GetAndMoveToBack(ip);
    return host != nullptr ? std::optional(*host) : std::nullopt;
  }

  bool Holds(const IpAddr& ip) override { return by_ip_.Get(ip) != nullptr; }
  std::optional<size_t> Capacity() const override { return size_; }

  void Put(const std::string& host, const IpAddr& ip) override {
    Drop(ip);
    // The address's own entry is already gone here, so giving a held address a new name evicts
    // nobody. With size 2 and both places taken, replacing one brings Len() down to 1 first.
    if (by_ip_.Len() >= size_) Drop(by_ip_.Oldest()->key);
    by_ip_.Set(ip, host);
    by_host_[host] = ip;
  }

  Status Flush() override {
    by_ip_ = {};
    by_host_.clear();
    return {};
  }

 private:
  // Takes a copy because Put passes the key of the oldest entry, which lives inside the very entry
  // that Delete removes.
  void Drop(IpAddr ip) {
    if (const auto host = by_ip_.Delete(ip)) by_host_.erase(*host);
  }

  const size_t size_;
  OrderedMap<IpAddr, std::string> by_ip_;  // least recently used first
  std::unordered_map<std::string, IpAddr> by_host_;
};

class CacheFileStore final : public Store {
 public:
  explicit CacheFileStore(bool ipv6) : file_(cachefile::Cache(), ipv6) {}

  // Names share their keys with addresses and with the position, and files of earlier versions
  // may hold a name stored over an address's entry, so only a pair that holds in both directions
  // is a mapping.
  std::optional<IpAddr> GetByHost(const std::string& host) override {
    const std::optional<IpAddr> ip = file_.GetByHost(host);
    return ip && file_.GetByIP(*ip) == host ? ip : std::nullopt;
  }

  std::optional<std::string> GetByIP(const IpAddr& ip) override {
    const std::optional<std::string> host = file_.GetByIP(ip);
    return host && file_.GetByHost(*host) == ip ? host : std::nullopt;
  }

  void Put(const std::string& host, const IpAddr& ip) override {
    file_.DelByIP(ip);
    file_.PutByIP(ip, host);
    file_.PutByHost(host, ip);
  }

  Status Flush() override { return file_.FlushFakeIP(); }

  // Reads file_ directly, as the reserved keys are saved in the name direction only and the
  // two-way check in GetByHost would turn them down. For the cycle only the presence of its key
  // counts, not the address under it.
  Position LoadPosition() override {
    return {file_.GetByHost(kOffsetKey).value_or(IpAddr()), file_.GetByHost(kCycleKey).has_value()};
  }

  void SavePosition(const Position& position) override {
    file_.PutByHost(kOffsetKey, position.offset);
    if (position.cycled) file_.PutByHost(kCycleKey, position.offset);
  }

 private:
  static constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
  static constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

  cachefile::FakeIpStore file_;
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(size_t size) { return std::make_unique<MemoryStore>(size); }

std::unique_ptr<Store> NewCacheFileStore(bool ipv6) {
  return std::make_unique<CacheFileStore>(ipv6);
}

}  // namespace kestrune::fakeip
