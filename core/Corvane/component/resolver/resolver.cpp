/*
 * Turns a host into addresses in a fixed order: the hosts table, then an IP literal, then a
 * resolver. The public look-ups differ only in the family they pass to one shared function, and
 * the ones that resolve to a single address draw it from that function's result. The installed
 * resolvers, the switches and the blacklist sit in one process-wide state that tasks share, so
 * each part of it is atomic, swapped whole or behind a mutex.
 */
#include "core/Corvane/component/resolver/resolver.h"

#include <atomic>
#include <set>

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/network.h"
#include "platform/random.h"

namespace kestrune::resolver {
namespace {

enum class Family { kAny, kIPv4, kIPv6 };

class OperatingSystemResolver final : public Resolver {
 public:
  // IPv6 is tried only when IPv4 fails, so one answer doesn't mix the families, and if both fail
  // the caller sees the IPv6 error.
  Result<Addresses> LookupIP(const Context& ctx, std::string_view host) override {
    Result<Addresses> found = LookupIPv4(ctx, host);
    return found ? found : LookupIPv6(ctx, host);
  }
  Result<Addresses> LookupIPv4(const Context& ctx, std::string_view host) override {
    return Lookup(ctx, host, false);
  }
  Result<Addresses> LookupIPv6(const Context& ctx, std::string_view host) override {
    return Lookup(ctx, host, true);
  }
  Result<dns::Message> ExchangeContext(const Context&, const dns::Message&) override {
    return Fail("no DNS server is set up");
  }
  void ClearCache() override {}
  void ResetConnection() override {}

 private:
  static Result<Addresses> Lookup(const Context& ctx, std::string_view host, bool ipv6) {
    // The closure owns a copy of the name, so the blocking call doesn't depend on the caller's
    // buffer.
    Addresses found = TRY(RunBlocking(
        ctx, [name = std::string(host), ipv6] { return platform::LookUpHost(name, ipv6); }));
    // An empty list becomes an error here to keep the rule that success means at least one
    // address, which Pick relies on.
    if (found.empty()) return Fail(kErrIPNotFound);
    return found;
  }
};

// The installed resolvers form one value, so a reader gets a matching set and not a mix of old and
// new.
struct State {
  TypedValue<Resolvers> installed;
  TypedValue<ResolverPtr> system{std::make_shared<OperatingSystemResolver>()};
  std::atomic<bool> disable_ipv6 = true;
  std::atomic<bool> ip4p = false;
  std::mutex blacklist_mutex;
  std::set<IpAddr> blacklist;
};

State& Global() {
  static State state;
  return state;
}

// Each action runs in a task of its own, since a reset may wait. The task's shared pointer keeps
// its resolver alive even if another set is installed meanwhile. A resolver that fills two slots
// is acted on twice.
void ForEachResolver(void (Resolver::*action)()) {
  const Resolvers installed = Global().installed.Load();
  for (const ResolverPtr& resolver :
       {installed.main, installed.proxy_server, installed.direct, SystemResolver()}) {
    if (resolver != nullptr) Spawn([resolver, action] { (*resolver.*action)(); });
  }
}

Addresses OfFamily(Addresses addresses, Family family) {
  std::erase_if(addresses, [&](const IpAddr& addr) {
    return family != Family::kAny && addr.Is4() != (family == Family::kIPv4);
  });
  return addresses;
}

Result<Addresses> Lookup(const Context& ctx, std::string_view host, ResolverPtr resolver,
                         Family family) {
  // Comes before the table and the literal, so while IPv6 is off even an IPv6 literal fails here.
  if (family == Family::kIPv6 && DisableIPv6()) return Fail(kErrIPv6Disabled);
  const HostSearch entry = DefaultHosts()->Search(host, /*as_domain=*/false);
  if (entry.found) {
    Addresses listed = OfFamily(entry.value->ips, family);
    // Listed addresses of the wrong family don't end the look-up: a host listed only with IPv4
    // still has its IPv6 addresses asked of the resolver.
    if (!listed.empty()) return listed;
  } else if (entry.value) {
    // The aliases ended at a name without addresses, and that name is looked up in place of the
    // first. `host` now views a string inside `entry`, which must therefore live until the
    // function returns.
    host = entry.value->domain;
  }
  if (const IpAddr literal = IpAddr::ParseOrNone(host); literal.IsValid()) {
    Addresses itself = OfFamily({literal.Unmap()}, family);
    if (itself.empty()) return Fail(kErrIPVersion);
    return itself;
  }

  if (resolver == nullptr) resolver = SystemResolver();
  if (family == Family::kIPv6) return resolver->LookupIPv6(ctx, host);
  // With IPv6 off, a look-up of any family asks the resolver for IPv4 only. Listed addresses and
  // literals have returned by now and aren't narrowed this way.
  if (family == Family::kIPv4 || DisableIPv6()) return resolver->LookupIPv4(ctx, host);
  return resolver->LookupIP(ctx, host);
}

// The preference is soft: if only IPv6 addresses came back and IPv4 is preferred, the choice is
// among all of them. The list must not be empty, or there would be nothing to draw from. A
// not-found error gets the host's name added, while other errors pass unchanged.
Result<IpAddr> Pick(Result<Addresses> found, std::string_view host, Family preferred) {
  if (!found && found.error().Is(kErrIPNotFound)) return Fail("{}: {}", found.error(), host);
  const Addresses all = TRY(std::move(found));
  const Addresses best = OfFamily(all, preferred);
  const Addresses& choices = best.empty() ? all : best;
  return choices[platform::RandomBelow(choices.size())];
}

}  // namespace

void SetResolvers(Resolvers resolvers) { Global().installed.Store(std::move(resolvers)); }

ResolverPtr DefaultResolver() { return Global().installed.Load().main; }

ResolverPtr ProxyServerHostResolver() {
  // Both fields are read from one snapshot, so the fallback belongs to the same set as the slot
  // that was null.
  const Resolvers installed = Global().installed.Load();
  return installed.proxy_server != nullptr ? installed.proxy_server : installed.main;
}

ResolverPtr DirectHostResolver() {
  const Resolvers installed = Global().installed.Load();
  return installed.direct != nullptr ? installed.direct : installed.main;
}

ResolverPtr SystemResolver() { return Global().system.Load(); }
void SetSystemResolver(ResolverPtr resolver) { Global().system.Store(std::move(resolver)); }

void ClearCache() { ForEachResolver(&Resolver::ClearCache); }
void ResetConnection() { ForEachResolver(&Resolver::ResetConnection); }

bool DisableIPv6() { return Global().disable_ipv6; }
void SetDisableIPv6(bool disable) { Global().disable_ipv6 = disable; }

Result<Addresses> LookupIPWithResolver(const Context& ctx, std::string_view host,
                                       const ResolverPtr& resolver) {
  return Lookup(ctx, host, resolver, Family::kAny);
}

Result<Addresses> LookupIPv4WithResolver(const Context& ctx, std::string_view host,
                                         const ResolverPtr& resolver) {
  return Lookup(ctx, host, resolver, Family::kIPv4);
}

Result<Addresses> LookupIPv6WithResolver(const Context& ctx, std::string_view host,
                                         const ResolverPtr& resolver) {
  return Lookup(ctx, host, resolver, Family::kIPv6);
}

Result<IpAddr> ResolveIPWithResolver(const Context& ctx, std::string_view host,
                                     const ResolverPtr& resolver) {
  // Looks up any family and only then prefers one, unlike ResolveIPv4WithResolver, which fails
  // when there is no IPv4 address.
  return Pick(Lookup(ctx, host, resolver, Family::kAny), host, Family::kIPv4);
}

Result<IpAddr> ResolveIPPrefer6WithResolver(const Context& ctx, std::string_view host,
                                            const ResolverPtr& resolver) {
  return Pick(Lookup(ctx, host, resolver, Family::kAny), host, Family::kIPv6);
}

Result<IpAddr> ResolveIPv4WithResolver(const Context& ctx, std::string_view host,
                                       const ResolverPtr& resolver) {
  return Pick(Lookup(ctx, host, resolver, Family::kIPv4), host, Family::kIPv4);
}

Result<IpAddr> ResolveIPv6WithResolver(const Context& ctx, std::string_view host,
                                       const ResolverPtr& resolver) {
  return Pick(Lookup(ctx, host, resolver, Family::kIPv6), host, Family::kIPv6);
}

Result<Bytes> ResolveECHWithResolver(const Context& ctx, std::string_view host,
                                     const ResolverPtr& resolver) {
  const dns::Message query = TRY(dns::Message::Query(host, dns::kTypeHTTPS));
  // This goes straight to the resolver, past the hosts table and the literal check.
  const ResolverPtr asked = resolver != nullptr ? resolver : SystemResolver();
  const dns::Message reply = TRY(asked->ExchangeContext(ctx, query));
  std::optional<Bytes> list = reply.EchConfigList();
  if (!list) return Fail("no ECH config found in DNS records");
  return std::move(*list);
}

AddrPort LookupIP4P(const AddrPort& endpoint) {
  constexpr uint32_t kPrefix = 0x20010000;
  const ByteView bytes = endpoint.addr.bytes();
  if (!Global().ip4p || !endpoint.addr.Is6() || LoadBigEndian<uint32_t>(bytes) != kPrefix) {
    return endpoint;
  }
  const AddrPort packed{IpAddr::FromBytes(bytes.last(4)), LoadBigEndian<uint16_t>(bytes.last(6))};
  log::Debugln("Convert IP4P address {} to {}", endpoint.addr, packed);
  return packed;
}

void SetIP4PEnable(bool enable) { Global().ip4p = enable; }

void AddSystemDnsBlacklist(const Addresses& servers) {
  std::lock_guard lock(Global().blacklist_mutex);
  Global().blacklist.insert(servers.begin(), servers.end());
}

// The set keeps no counts: a server that was added twice is gone after one removal. Removing one
// that isn't there does nothing.
void RemoveSystemDnsBlacklist(const Addresses& servers) {
  std::lock_guard lock(Global().blacklist_mutex);
  for (const IpAddr& server : servers) Global().blacklist.erase(server);
}

bool IsSystemDnsBlacklisted(const IpAddr& server) {
  std::lock_guard lock(Global().blacklist_mutex);
  return Global().blacklist.contains(server);
}

}  // namespace kestrune::resolver
