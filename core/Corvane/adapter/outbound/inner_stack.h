// What the adapters that carry whole IP packets share: the tunnel's own addresses, a resolver
// whose queries travel through the adapter itself, and connections opened inside their stack.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/dns/name_server.h"
#include "core/wire/ipstack/stack.h"

namespace kestrune::outbound {

// `ip` and `ipv6`, each a prefix or an address of its own, IPv4 first; none is an error.
Result<std::vector<IpPrefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6);
bool HasIpv6(const std::vector<IpPrefix>& prefixes);

// How `dns` is read: the configuration's upstream syntax, which lives above the adapters.
using NameServerParser = Result<std::vector<dns::NameServer>> (*)(const std::vector<std::string>&);
void SetNameServerParser(NameServerParser parser);

// Queries `dns` through the adapter, which it holds weakly.
Result<resolver::ResolverPtr> NewInnerResolver(const std::weak_ptr<Base>& adapter,
                                               const std::string& name, AdapterType type,
                                               const std::vector<std::string>& dns, bool ipv6);

using InnerDial = std::function<Result<StreamPtr>(const Context& ctx, const AddrPort& to)>;
// A destination with only a name, or any with `resolver`, is resolved by that resolver or the
// engine's and dialled through `dial`; an address is dialled at once.
Result<StreamPtr> DialInner(const Context& ctx, const Metadata& metadata, dialer::Options options,
                            const resolver::ResolverPtr& resolver, const InnerDial& dial);
// Gives a UDP destination its address the same way.
Status ResolveInner(const Context& ctx, Metadata& metadata, DNSPrefer prefer,
                    const resolver::ResolverPtr& resolver);

// A stream to the destination from the stack's own address, and a socket for its datagrams, for
// the adapter to wrap.
Result<StreamPtr> DialInStack(const Context& ctx, const Metadata& metadata, dialer::Options options,
                              const resolver::ResolverPtr& resolver,
                              const ipstack::StackPtr& stack);
Result<PacketStreamPtr> ListenInStack(const Context& ctx, Metadata& metadata, DNSPrefer prefer,
                                      const resolver::ResolverPtr& resolver,
                                      const ipstack::StackPtr& stack);

}  // namespace kestrune::outbound
