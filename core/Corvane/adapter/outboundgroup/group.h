// Proxy groups: adapters that pass each connection to one of their members. Any task may call one.
#pragma once

#include "base/value.h"
#include "core/Corvane/constant/provider.h"

namespace kestrune::outboundgroup {

// Find these two with dynamic_cast on a proxy's Adapter().
class ProxyGroup : public ProxyAdapter {
 public:
  // The member in use; empty where that depends on the connection.
  virtual std::string Now() = 0;
  virtual std::vector<ProxyPtr> Proxies() = 0;
  virtual const std::vector<ProxyProviderPtr>& Providers() const = 0;
  virtual void Touch() = 0;
  virtual bool Hidden() const = 0;
  virtual const std::string& Icon() const = 0;

  // Tests all members at once, and gives the delays of those that answered.
  virtual Result<std::map<std::string, uint16_t>> URLTest(
      const Context& ctx, const std::string& url, const IntRanges<uint16_t>& expected_status) = 0;
};
using ProxyGroupPtr = std::shared_ptr<ProxyGroup>;

class SelectAble {
 public:
  virtual ~SelectAble() = default;

  // Fails unless the group has such a member. May wait.
  virtual Status Set(const std::string& name) = 0;
  // Takes any name. The empty one lets an automatic group choose again.
  virtual void ForceSet(const std::string& name) = 0;
};

// What the configuration has built so far.
struct GroupScope {
  const ProxyMap& proxies;
  // Gets the group's own provider, if it lists proxies.
  ProxyProviderMap& providers;
  // The sorted names of the entries of `proxies` and of `proxy-providers`.
  const std::vector<std::string>& all_proxies;
  const std::vector<std::string>& all_providers;
};

Result<ProxyGroupPtr> ParseProxyGroup(const Value& mapping, const GroupScope& scope);

// A select group without any options, such as GLOBAL.
ProxyGroupPtr NewSelector(std::string name, ProxyPtr empty_fallback,
                          std::vector<ProxyProviderPtr> providers);

}  // namespace kestrune::outboundgroup
