// The `dns` section, built into what the resolvers and the local server are made from.
#pragma once

#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/constant/provider.h"
#include "core/Corvane/dns/enhancer.h"
#include "core/Corvane/dns/resolver.h"

namespace kestrune::config {

struct DNS {
  bool enable = false;
  bool use_system_hosts = true;
  std::string listen;
  int listen_routing_mark = 0;
  IpPrefix fake_ip_range;
  // In both, `ipv6` is the section's own switch: it only counts with the general one.
  dns::Config resolver;
  dns::EnhancerConfig enhancer;
};

// The section is checked even when it is not enabled.
Result<DNS> ParseDNS(const RawDNS& raw, bool store_fake_ip, const RuleProviderMap& providers);

}  // namespace kestrune::config
