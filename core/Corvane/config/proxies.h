// The outbound side of a configuration: the built-in proxies, the configured ones, their providers,
// and the groups over them all.
#pragma once

#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/constant/provider.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune::config {

inline constexpr char kGlobalGroup[] = "GLOBAL";

struct Outbounds {
  ProxyMap proxies;
  ProxyProviderMap providers;
  // For display: DIRECT, REJECT, then the proxies and the groups in the order of the file.
  Texts names;
};

Result<Outbounds> ParseProxies(const RawConfig& raw, Tunnel& tunnel);

}  // namespace kestrune::config
