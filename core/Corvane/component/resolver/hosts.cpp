/*
 * Answers names from the configured table first, then from the system's hosts file. A new table
 * replaces the old one as a whole behind a shared pointer, so a search under way finishes on the
 * table it started with.
 */
#include "core/Corvane/component/resolver/hosts.h"

#include <atomic>

#include "base/text.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/resolver/hosts_file.h"
#include "platform/network.h"
#include "platform/random.h"

namespace kestrune::resolver {
namespace {

// Wildcards can form a cycle that the configuration's check of exact names does not see.
constexpr int kMaxAliases = 32;

constinit std::atomic<bool> use_system_hosts = true;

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
  // The hosts file yields addresses only, so it can't answer a search for a name.
  if (as_domain || !use_system_hosts) return {};
  static HostsFile file(platform::HostsFilePath(), 5s);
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
