// How the engine's DNS reaches an upstream: directly, through a proxy, or by the rules. It goes
// past the dispatcher's status gate, and its bytes stay out of the traffic totals.
#pragma once

#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/dialer.h"

namespace kestrune::tunnel {

inline constexpr std::string_view kDnsRespectRules = "RULES";

// `resolver` is for the upstream's own name. Without an adapter, `proxy_name` is looked up at each
// dial: it is kDnsRespectRules, a proxy, or else a network interface; empty dials directly.
DialerPtr NewDNSDialer(resolver::ResolverPtr resolver, ProxyAdapterPtr adapter,
                       std::string proxy_name);

}  // namespace kestrune::tunnel
