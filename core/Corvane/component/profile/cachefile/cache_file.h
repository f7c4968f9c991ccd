// What the engine keeps across restarts, in "cache.db": selected group members, fake-IP mappings,
// download validators, subscription counters, and a small storage for dashboards.
//
// Any task may call anything. A call sleeps while the blocking pool does the work, so hold no
// std::mutex across it. Failures are logged, and with a file that could not be opened every call
// does nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/address.h"
#include "core/Corvane/component/profile/cachefile/records.h"
#include "core/runtime/sync.h"

namespace kestrune::cachefile {

class Store;

// Whether group selections are stored and restored. On at first.
bool StoreSelected();
void SetStoreSelected(bool store);

inline constexpr size_t kMaxStorageKey = 64;
inline constexpr size_t kStorageBudget = 1 << 20;

class CacheFile {
 public:
  // The file is opened at the first use, and replaced then if it is damaged.
  explicit CacheFile(std::filesystem::path path);
  ~CacheFile();

  // Whether the file could be opened; without it every call does nothing.
  bool Available();

  void SetSelected(std::string_view group, std::string_view member);
  std::map<std::string, std::string> SelectedMap();

  EtagWithHash GetETagWithHash(std::string_view url);
  void SetETagWithHash(std::string_view url, const EtagWithHash& record);

  std::string GetSubscriptionInfo(std::string_view provider);
  void SetSubscriptionInfo(std::string_view provider, std::string_view header);

  std::optional<std::string> GetStorage(std::string_view key);
  // Makes room by dropping the oldest entries. Fails when the value was not stored.
  Status SetStorage(std::string_view key, std::string_view payload);
  void DeleteStorage(std::string_view key);

 private:
  friend class FakeIpStore;

  Status Use(const std::function<Status(Store&)>& steps);
  Status Write(const std::function<Status(Store&)>& steps);
  std::optional<std::string> Get(std::string_view bucket, std::string_view key);
  void Put(std::string_view bucket, std::string_view key, std::string_view value);

  const std::filesystem::path path_;
  Mutex mutex_;
  bool opened_ = false;
  std::unique_ptr<Store> store_;
};

// The process's cache file, in the home folder as that stands at the first call.
CacheFile& Cache();

// Both directions of the fake-IP mappings of one address family. Names and addresses share the
// keys, so a name as long as an address is kept under a key of its own.
class FakeIpStore {
 public:
  FakeIpStore(CacheFile& file, bool ipv6)
      : file_(&file), bucket_(ipv6 ? "fakeip6" : "fakeip"), address_size_(ipv6 ? 16 : 4) {}

  std::optional<IpAddr> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const IpAddr& ip);
  std::optional<std::string> GetByIP(const IpAddr& ip) const;
  void PutByIP(const IpAddr& ip, std::string_view host);
  // Both directions of the address's mapping.
  void DelByIP(const IpAddr& ip);
  Status FlushFakeIP();

 private:
  std::string HostKey(std::string_view host) const;

  CacheFile* file_;
  std::string_view bucket_;
  size_t address_size_;
};

}  // namespace kestrune::cachefile
