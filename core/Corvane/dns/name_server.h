// An upstream DNS server as the configuration describes it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/matcher.h"

namespace kestrune::dns {

// As a proxy name: the upstream is reached as the rules say.
inline constexpr std::string_view kRespectRules = "RULES";

struct NameServer {
  // Empty for UDP, or "tcp", "tls", "https", "quic", "dhcp", "system", "rcode" or "tailscale".
  std::string net;
  std::string addr;
  ProxyAdapterPtr proxy_adapter;
  std::string proxy_name;
  std::map<std::string, std::string, std::less<>> params;
  bool prefer_h3 = false;

  bool operator==(const NameServer&) const = default;
};

// The upstreams for the names of a domain pattern, or of a matcher.
struct Policy {
  std::string domain;
  DomainMatcherPtr matcher;
  std::vector<NameServer> name_servers;
};

struct NameServerOptions {
  bool respect_rules = false;  // an upstream that names no proxy is reached through the rules
  bool prefer_h3 = false;
};

// Upstreams as a configuration writes them: "1.1.1.1", "tls://1.1.1.1",
// "https://dns.example.com/dns-query#PROXY&ecs=192.0.2.0/24". Without repeats.
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& texts,
                                                NameServerOptions options = {});

}  // namespace kestrune::dns
