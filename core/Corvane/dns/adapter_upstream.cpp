#include <map>
#include <mutex>

#include "core/Corvane/dns/client.h"

namespace kestrune::dns {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::pair<uint64_t, ClientPtr>, std::less<>> clients;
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
      if (found != registry.clients.end()) client = found->second.second;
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
  registry.clients[name] = {id, std::move(client)};
  // A later registration under the same name is not taken back by an earlier one.
  return [name = std::move(name), id] {
    Registry& registry = Upstreams();
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.clients.find(name);
    if (found != registry.clients.end() && found->second.first == id) registry.clients.erase(found);
  };
}

ClientPtr NewAdapterUpstreamClient(std::string name) {
  return std::make_shared<AdapterUpstream>(std::move(name));
}

}  // namespace kestrune::dns
