// DNS upstreams as a configuration writes them: "1.1.1.1", "tls://1.1.1.1",
// "https://dns.example.com/dns-query#PROXY&ecs=192.0.2.0/24".
#pragma once

#include "core/Corvane/config/general.h"
#include "core/Corvane/constant/provider.h"
#include "core/Corvane/dns/name_server.h"

namespace kestrune::config {

using dns::NameServerOptions;
using dns::ParseNameServer;

// From a mapping of domain patterns, or lists of them, to upstreams. Order is precedence.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const ValueMap& mapping,
                                                       const RuleProviderMap& providers,
                                                       NameServerOptions options);

// The name or address that it is reached at; empty for a kind that has none.
std::string UpstreamHost(const dns::NameServer& server);
// Whether it can be reached without resolving a name.
bool IsIpBased(const dns::NameServer& server);

}  // namespace kestrune::config
