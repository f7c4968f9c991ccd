// How the engine turns names into addresses: the resolvers that the configuration installed, and
// the look-ups that everybody uses. Any task may call.
#pragma once

#include <memory>
#include <vector>

#include "base/address.h"
#include "core/runtime/context.h"
#include "core/wire/dns/message.h"

namespace kestrune::resolver {

inline constexpr Duration kDefaultDNSTimeout = 5s;

inline constexpr ErrorCode kErrIPNotFound{"couldn't find ip"};
inline constexpr ErrorCode kErrIPVersion{"ip version error"};
inline constexpr ErrorCode kErrIPv6Disabled{"ipv6 disabled"};

using Addresses = std::vector<IpAddr>;

// A look-up that succeeds gives at least one address.
class Resolver {
 public:
  virtual ~Resolver() = default;

  virtual Result<Addresses> LookupIP(const Context& ctx, std::string_view host) = 0;
  virtual Result<Addresses> LookupIPv4(const Context& ctx, std::string_view host) = 0;
  virtual Result<Addresses> LookupIPv6(const Context& ctx, std::string_view host) = 0;
  virtual Result<dns::Message> ExchangeContext(const Context& ctx, const dns::Message& query) = 0;

  virtual void ClearCache() = 0;
  // Closes the connections to its upstreams. May wait.
  virtual void ResetConnection() = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// All are null while DNS is off. The last two, when null, fall back to the first.
struct Resolvers {
  ResolverPtr main;
  ResolverPtr proxy_server;
  ResolverPtr direct;
};
void SetResolvers(Resolvers resolvers);
ResolverPtr DefaultResolver();
ResolverPtr ProxyServerHostResolver();
ResolverPtr DirectHostResolver();

// What stands in for a null resolver. Until one is set, addresses come straight from the operating
// system and other questions fail.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr resolver);

// These start tasks and return at once.
void ClearCache();
void ResetConnection();

// On at first.
bool DisableIPv6();
void SetDisableIPv6(bool disable);

// Each asks the hosts table first, takes an IP literal as itself, and then asks the resolver.
Result<Addresses> LookupIPWithResolver(const Context& ctx, std::string_view host,
                                       const ResolverPtr& resolver);
Result<Addresses> LookupIPv4WithResolver(const Context& ctx, std::string_view host,
                                         const ResolverPtr& resolver);
Result<Addresses> LookupIPv6WithResolver(const Context& ctx, std::string_view host,
                                         const ResolverPtr& resolver);

// One of those addresses, at random. The first prefers IPv4.
Result<IpAddr> ResolveIPWithResolver(const Context& ctx, std::string_view host,
                                     const ResolverPtr& resolver);
Result<IpAddr> ResolveIPPrefer6WithResolver(const Context& ctx, std::string_view host,
                                            const ResolverPtr& resolver);
Result<IpAddr> ResolveIPv4WithResolver(const Context& ctx, std::string_view host,
                                       const ResolverPtr& resolver);
Result<IpAddr> ResolveIPv6WithResolver(const Context& ctx, std::string_view host,
                                       const ResolverPtr& resolver);

// The ECH configuration list in the host's HTTPS record.
Result<Bytes> ResolveECHWithResolver(const Context& ctx, std::string_view host,
                                     const ResolverPtr& resolver);

// IP4P packs an IPv4 address and a port into an IPv6 address under 2001::/32. Anything else, and
// everything while the switch is off, is given back as it is.
AddrPort LookupIP4P(const AddrPort& endpoint);
void SetIP4PEnable(bool enable);

// Servers that the "system" upstream must not ask, because they lead back to the engine.
void AddSystemDnsBlacklist(const Addresses& servers);
void RemoveSystemDnsBlacklist(const Addresses& servers);
bool IsSystemDnsBlacklisted(const IpAddr& server);

}  // namespace kestrune::resolver
