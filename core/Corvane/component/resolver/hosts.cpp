#include "core/Corvane/component/resolver/hosts.h"

#include <atomic>
#include <unordered_map>

#include "base/text.h"
#include "core/Corvane/common/typed_value.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/random.h"

namespace kestrune::resolver {
namespace {

// Wildcards can form a cycle that the configuration's check of exact names does not see.
constexpr int kMaxAliases = 32;
constexpr Duration kHostsFileLifetime = 5s;

constinit std::atomic<bool> use_system_hosts = true;

// The system's hosts file. It may list a great many names, so it is parsed only when it has
// changed.
class HostsFile {
 public:
  std::vector<IpAddr> Find(std::string_view host) {
    if (Now() >= next_check_.load()) Refresh();
    const auto table = table_.Load();
    const auto entry = table->find(ToLower(host));
    return entry != table->end() ? entry->second : std::vector<IpAddr>();
  }

 private:
  using Table = std::unordered_map<std::string, std::vector<IpAddr>>;

  static Table Parse(std::string_view text) {
    Table table;
    for (const std::string_view line : Split(text, "\n")) {
      const auto words = Fields(Cut(line, "#").before);
      const IpAddr addr = words.empty() ? IpAddr() : IpAddr::ParseOrNone(words[0]).Unmap();
      for (size_t i = 1; addr.IsValid() && i < words.size(); ++i) {
        table[ToLower(TrimSuffix(words[i], "."))].push_back(addr);
      }
    }
    return table;
  }

  void Refresh() {
    std::lock_guard turn(refresh_turn_);
    if (Now() < next_check_.load()) return;
    RunBlocking([&] {
      const std::filesystem::path path = platform::HostsFilePath();
      std::error_code missing;
      const auto modified = std::filesystem::last_write_time(path, missing);
      if (std::exchange(modified_, modified) == modified) return;
      table_.Store(std::make_shared<const Table>(Parse(platform::ReadFile(path).value_or(""))));
    });
    next_check_ = After(kHostsFileLifetime);
  }

  TypedValue<std::shared_ptr<const Table>> table_;
  std::atomic<TimePoint> next_check_ = kExpired;
  Mutex refresh_turn_;
  std::optional<std::filesystem::file_time_type> modified_;
};

TypedValue<std::shared_ptr<const Hosts>>& Installed() {
  static TypedValue<std::shared_ptr<const Hosts>> hosts(std::make_shared<const Hosts>());
  return hosts;
}

}  // namespace

Result<IpAddr> HostValue::RandIP() const {
  if (is_domain || ips.empty()) return Fail("value type is error");
  return ips[platform::RandomBelow(ips.size())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail("value is empty");
  if (texts.size() == 1 && !IpAddr::ParseOrNone(texts[0]).IsValid()) {
    const std::string_view name = Trim(texts[0], ".");
    if (!Contains(name, '.')) return Fail("invalid domain: {}", texts[0]);
    return HostValue{.is_domain = true, .domain = std::string(name)};
  }
  HostValue value;
  for (const std::string& text : texts) {
    const IpAddr addr = TRY(IpAddr::Parse(text));
    value.ips.push_back(addr.Unmap());
  }
  return value;
}

HostSearch Hosts::Search(std::string_view host, bool as_domain) const {
  if (host.empty()) return {};
  if (const HostValue* entry = table_.Search(host)) {
    for (int hops = 0; entry->is_domain && hops < kMaxAliases; ++hops) {
      const HostValue* next = table_.Search(entry->domain);
      if (next == nullptr) break;
      entry = next;
    }
    return {*entry, entry->is_domain == as_domain};
  }
  if (as_domain || !use_system_hosts) return {};
  static HostsFile file;
  std::vector<IpAddr> listed = file.Find(host);
  if (listed.empty()) return {};
  return {HostValue{.ips = std::move(listed)}, true};
}

std::shared_ptr<const Hosts> DefaultHosts() { return Installed().Load(); }

void SetDefaultHosts(trie::DomainTrie<HostValue> table) {
  Installed().Store(std::make_shared<const Hosts>(std::move(table)));
}

void SetUseSystemHosts(bool use) { use_system_hosts = use; }

}  // namespace kestrune::resolver
