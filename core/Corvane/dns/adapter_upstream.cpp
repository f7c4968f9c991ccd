#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "core/Corvane/dns/client.h"

namespace kestrune::dns {
namespace {

// Under each name, its registrations from the oldest on: the latest serves. A configuration that
// fails to apply takes its own back, and the one in force serves again.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<std::pair<uint64_t, ClientPtr>>, std::less<>> clients;
  uint64_t next = 0;
};

Registry& Upstreams() {
  static Registry* const registry = new Registry();
  return *registry;
}

class AdapterUpstream final : public Client {
 public:
  explicit AdapterUpstream(std::string name) : name_(std::move(name)) {}

  std::string Address() const override { return "tailscale://" + name_; }
  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    ClientPtr client;
    {
      Registry& registry = Upstreams();
      const std::lock_guard lock(registry.mutex);
      const auto found = registry.clients.find(name_);
      if (found != registry.clients.end()) client = found->second.back().second;
    }
    if (client == nullptr) return Fail("no tailnet proxy named {}", name_);
    return client->ExchangeContext(ctx, query);
  }

 private:
  const std::string name_;
};

}  // namespace

std::function<void()> RegisterAdapterUpstream(std::string name, ClientPtr client) {
  Registry& registry = Upstreams();
  const std::lock_guard lock(registry.mutex);
  const uint64_t id = ++registry.next;
  registry.clients[name].emplace_back(id, std::move(client));
  // Takes back this registration alone, whichever came after it.
  return [name = std::move(name), id] {
    Registry& registry = Upstreams();
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.clients.find(name);
    if (found == registry.clients.end()) return;
    std::erase_if(found->second, [id](const auto& entry) { return entry.first == id; });
    if (found->second.empty()) registry.clients.erase(found);
  };
}

ClientPtr NewAdapterUpstreamClient(std::string name) {
  return std::make_shared<AdapterUpstream>(std::move(name));
}

}  // namespace kestrune::dns
