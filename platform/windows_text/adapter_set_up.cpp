/*
 * Turns the options into a sequence of AdapterCalls, where TRY returns the first failure and so
 * skips all later steps. Without auto_route only the addresses are added, and strict_route has no
 * effect.
 */
#include "platform/windows_text/adapter_set_up.h"

#include "platform/route_split.h"

namespace kestrune::platform {

Status SetUpAdapter(const TunOptions& options, AdapterCalls& calls) {
  const bool strict = options.auto_route && options.strict_route;
  if (strict) TRY(calls.AddFilters(!options.inet6_address.empty()));
  for (const auto* list : {&options.inet4_address, &options.inet6_address}) {
    for (const IpPrefix& prefix : *list) TRY(calls.AddAddress(prefix));
  }
  if (!options.auto_route) return {};
  for (const bool ipv6 : {false, true}) {
    // A family without an address on the adapter gets no routes, even if its route options are
    // filled.
    if ((ipv6 ? options.inet6_address : options.inet4_address).empty()) continue;
    std::vector<IpPrefix> excluded =
        ipv6 ? options.inet6_route_exclude_address : options.inet4_route_exclude_address;
    for (const IpAddr& loopback :
         ipv6 ? options.inet6_loopback_address : options.inet4_loopback_address) {
      excluded.emplace_back(loopback, loopback.BitLen());
    }
    const auto& included = ipv6 ? options.inet6_route_address : options.inet4_route_address;
    for (const IpPrefix& route : RoutesFor(included, excluded, ipv6)) TRY(calls.AddRoute(route));
  }
  if (strict) {
    for (const AdapterNameServers& servers : AdapterDnsServers(options.dns_servers)) {
      TRY(calls.SetNameServers(servers));
    }
  }
  return {};
}

}  // namespace kestrune::platform
