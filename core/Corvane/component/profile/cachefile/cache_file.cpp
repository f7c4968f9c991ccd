#include "core/Corvane/component/profile/cachefile/cache_file.h"

#include <atomic>

#include "core/Corvane/component/profile/cachefile/store.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::cachefile {
namespace {

constexpr std::string_view kSelected = "selected";
constexpr std::string_view kETag = "etag";
constexpr std::string_view kSubscriptionInfo = "subscriptioninfo";
constexpr std::string_view kStorage = "storage";
constexpr size_t kMaxStorageEntries = 16384;

constinit std::atomic<bool> store_selected = true;

std::unique_ptr<Store> OpenOrReplace(const std::filesystem::path& path) {
  auto store = Store::Open(path);
  if (!store && store.error().Is(kErrInvalidStore)) {
    std::error_code code;
    if (remove(path, code); code) {
      store = Fail(Error::FromSystem(code));
      log::Warnln("[CacheFile] remove invalid cache file error: {}", store.error());
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      store = Store::Open(path);
    }
  }
  if (store) return std::move(*store);
  log::Warnln("[CacheFile] can't open cache file: {}", store.error());
  return nullptr;
}

// Drops what is corrupt, and then the oldest entries until `size` bytes fit under `key`.
Status MakeRoom(Store& store, std::string_view key, size_t size) {
  std::vector<std::tuple<std::chrono::system_clock::time_point, std::string, size_t>> others;
  size_t total = size;
  for (const Store::Entries entries = TRY(store.List(kStorage));
       const auto& [name, packed] : entries) {
    StorageData record;
    if (const Status read = Unpack(packed, record); !read) {
      log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", name, read.error());
      TRY(store.Delete(kStorage, name));
    } else if (name != key) {
      others.emplace_back(record.time, name, record.data.size());
      total += record.data.size();
    }
  }
  std::sort(others.begin(), others.end());
  size_t count = others.size();
  for (const auto& [time, name, bytes] : others) {
    if (total <= kStorageBudget && count < kMaxStorageEntries) break;
    TRY(store.Delete(kStorage, name));
    log::Infoln("[CacheFile] evict storage entry {} to make room for {}", name, key);
    total -= bytes;
    --count;
  }
  return {};
}

}  // namespace

bool StoreSelected() { return store_selected; }
void SetStoreSelected(bool store) { store_selected = store; }

CacheFile& Cache() {
  static auto* const file = new CacheFile(platform::PathOfText(Paths().Cache()));
  return *file;
}

CacheFile::CacheFile(std::filesystem::path path) : path_(std::move(path)) {}
CacheFile::~CacheFile() = default;

Status CacheFile::Use(const std::function<Status(Store&)>& steps) {
  const std::lock_guard lock(mutex_);
  return RunBlocking([&] {
    if (!std::exchange(opened_, true)) store_ = OpenOrReplace(path_);
    return store_ ? steps(*store_) : Status();
  });
}

bool CacheFile::Available() {
  bool available = false;
  (void)Use([&](Store&) {
    available = true;
    return Status();
  });
  return available;
}

Status CacheFile::Write(const std::function<Status(Store&)>& steps) {
  Status status = Use([&](Store& store) { return store.Atomically([&] { return steps(store); }); });
  if (!status) {
    log::Warnln("[CacheFile] write cache to {} failed: {}", path_.string(), status.error());
  }
  return status;
}

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) {
  std::optional<std::string> value;
  (void)Use([&](Store& store) -> Status {
    value = TRY(store.Get(bucket, key));
    return {};
  });
  return value;
}

void CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  (void)Write([&](Store& store) { return store.Put(bucket, key, value); });
}

void CacheFile::SetSelected(std::string_view group, std::string_view member) {
  if (StoreSelected()) Put(kSelected, group, member);
}

std::map<std::string, std::string> CacheFile::SelectedMap() {
  std::map<std::string, std::string> selected;
  if (!StoreSelected()) return selected;
  (void)Use([&](Store& store) -> Status {
    const Store::Entries entries = TRY(store.List(kSelected));
    selected.insert(entries.begin(), entries.end());
    return {};
  });
  return selected;
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  EtagWithHash record;
  if (const auto packed = Get(kETag, url)) (void)Unpack(*packed, record);
  return record;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  Put(kETag, url, Pack(record));
}

std::string CacheFile::GetSubscriptionInfo(std::string_view provider) {
  return Get(kSubscriptionInfo, provider).value_or("");
}

void CacheFile::SetSubscriptionInfo(std::string_view provider, std::string_view header) {
  Put(kSubscriptionInfo, provider, header);
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  const auto packed = Get(kStorage, key);
  if (!packed) return std::nullopt;
  StorageData record;
  if (const Status read = Unpack(*packed, record); !read) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, read.error());
    DeleteStorage(key);
    return std::nullopt;
  }
  return std::move(record.data);
}

Status CacheFile::SetStorage(std::string_view key, std::string_view payload) {
  if (key.size() > kMaxStorageKey || payload.size() > kStorageBudget) {
    const Failure refusal = key.size() > kMaxStorageKey
                                ? Fail("key exceeds {} bytes", kMaxStorageKey)
                                : Fail("payload exceeds {} bytes", kStorageBudget);
    log::Warnln("[CacheFile] skip storage for key {}: {}", key, refusal.value());
    return refusal;
  }
  const std::string packed =
      Pack(StorageData{std::string(payload), std::chrono::system_clock::now()});
  bool has_store = false;
  TRY(Write([&](Store& store) -> Status {
    has_store = true;
    TRY(MakeRoom(store, key, payload.size()));
    return store.Put(kStorage, key, packed);
  }));
  return has_store ? Status() : Fail("cache file is not available");
}

void CacheFile::DeleteStorage(std::string_view key) {
  const Status status = Use([&](Store& store) { return store.Delete(kStorage, key); });
  if (!status) {
    log::Warnln("[CacheFile] delete cache from {} failed: {}", path_.string(), status.error());
  }
}

// A name's bytes may be an address's, as "da14" is 100.97.49.52's. No name has a NUL byte, so
// with one in front the key is neither an address nor another name.
std::string FakeIpStore::HostKey(std::string_view host) const {
  return host.size() == address_size_ ? std::string(1, '\0').append(host) : std::string(host);
}

std::optional<IpAddr> FakeIpStore::GetByHost(std::string_view host) const {
  const IpAddr ip = IpAddr::FromBytes(AsBytes(file_->Get(bucket_, HostKey(host)).value_or("")));
  return ip.IsValid() ? std::optional(ip) : std::nullopt;
}

void FakeIpStore::PutByHost(std::string_view host, const IpAddr& ip) {
  file_->Put(bucket_, HostKey(host), AsText(ip.bytes()));
}

std::optional<std::string> FakeIpStore::GetByIP(const IpAddr& ip) const {
  return file_->Get(bucket_, AsText(ip.bytes()));
}

void FakeIpStore::PutByIP(const IpAddr& ip, std::string_view host) {
  file_->Put(bucket_, AsText(ip.bytes()), host);
}

void FakeIpStore::DelByIP(const IpAddr& ip) {
  (void)file_->Write([&](Store& store) -> Status {
    const auto host = TRY(store.Get(bucket_, AsText(ip.bytes())));
    if (host) TRY(store.Delete(bucket_, HostKey(*host)));
    return store.Delete(bucket_, AsText(ip.bytes()));
  });
}

Status FakeIpStore::FlushFakeIP() {
  return file_->Use([&](Store& store) { return store.DeleteBucket(bucket_); });
}

}  // namespace kestrune::cachefile
