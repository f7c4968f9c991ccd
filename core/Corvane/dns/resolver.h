// The engine's resolvers: each chooses upstreams by policy, asks them all at once, shares equal
// questions that are in flight, and caches the replies.
#pragma once

#include "core/Corvane/dns/client.h"

namespace kestrune::dns {

struct Config {
  std::vector<NameServer> main;
  std::vector<NameServer> fallback;
  // For the names of the other upstreams.
  std::vector<NameServer> default_servers;
  std::vector<NameServer> proxy_server;
  std::vector<NameServer> direct_server;
  bool direct_follow_policy = false;

  bool ipv6 = false;
  // How long a look-up that has IPv4 addresses waits for IPv6 ones, in milliseconds; 0 means 100.
  unsigned ipv6_timeout = 0;

  // The fallback's answer is used for names that match a domain filter, and when the main answer
  // failed or has an address that matches an IP filter. When lazy, it is only asked then.
  std::vector<IpMatcherPtr> fallback_ip_filter;
  std::vector<DomainMatcherPtr> fallback_domain_filter;
  bool fallback_lazy_query = false;

  // The first that matches holds; among neighbouring patterns, the most specific.
  std::vector<Policy> policy;
  std::vector<Policy> proxy_server_policy;

  std::string cache_algorithm;
  int cache_max_size = 0;
};

// The proxy-server and direct resolvers are null when their lists are empty.
resolver::Resolvers NewResolver(const Config& config);

// Once, at the start: says how upstreams are reached, and installs the system resolver.
void Initialize(DialerFactory new_dialer);

}  // namespace kestrune::dns
