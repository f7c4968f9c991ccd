// Proxy providers: the entries of `proxy-providers`, and the fixed lists behind groups. Dropping
// the last reference closes a provider.
#pragma once

#include <optional>

#include "base/value.h"
#include "core/Corvane/adapter/provider/subscription_info.h"
#include "core/Corvane/component/resource/fetcher.h"
#include "core/Corvane/constant/provider.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune::provider {

struct HealthCheckOptions {
  std::string url;     // without one, only the URLs that groups register are tested
  int timeout_ms = 0;  // of one test; 0 means 5000
  int interval = 0;    // in seconds; 0 means only on demand
  bool lazy = true;    // skip the periodic runs while nobody uses the provider
  IntRanges<uint16_t> expected_status;
};

// A provider of a file or a download is also this. Find it with dynamic_cast.
class ProxySetProvider : public resource::Fetched {
 public:
  virtual std::optional<SubscriptionInfo> GetSubscriptionInfo() const = 0;
};

// Reads nothing yet. Proxies find their `dialer-proxy` through `tunnel`.
Result<ProxyProviderPtr> ParseProxyProvider(const std::string& name, const Value& mapping,
                                            Tunnel& tunnel);

// Over a fixed list, which must not be empty.
Result<ProxyProviderPtr> NewCompatibleProvider(const std::string& name,
                                               std::vector<ProxyPtr> proxies,
                                               HealthCheckOptions health_check = {});

}  // namespace kestrune::provider
