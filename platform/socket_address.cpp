/*
 * Converts between AddrPort and the system's socket addresses, with ports swapped between host and
 * network byte order. Both directions unmap, so an IPv4-mapped IPv6 address counts as IPv4.
 */
#include "platform/socket_address.h"

#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#endif

#include <cstdlib>
#include <string>

namespace kestrune::platform {

SocketAddress::SocketAddress(const AddrPort& endpoint) {
  const IpAddr addr = endpoint.addr.Unmap();
  if (addr.Is4()) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port);
    CopyBytes({reinterpret_cast<uint8_t*>(&v4.sin_addr), 4}, addr.bytes());
    // The length must match the structure that was filled, not the larger union around it.
    size = sizeof(v4);
    return;
  }
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(endpoint.port);
  CopyBytes({reinterpret_cast<uint8_t*>(&v6.sin6_addr), 16}, addr.bytes());
  if (const std::string zone(addr.zone()); !zone.empty()) {
    v6.sin6_scope_id = if_nametoindex(zone.c_str());
    // The lookup gives 0 for an unknown name, so a zone such as "3" is then read as the index
    // itself. ToEndpoint writes zones in that form, so they survive the way back.
    if (v6.sin6_scope_id == 0) v6.sin6_scope_id = std::atoi(zone.c_str());
  }
  size = sizeof(v6);
}

AddrPort ToEndpoint(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return {IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&v4.sin_addr), 4}),
            ntohs(v4.sin_port)};
  }
  if (address.sa_family != AF_INET6) return {};
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  IpAddr addr = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&v6.sin6_addr), 16}).Unmap();
  if (v6.sin6_scope_id != 0) addr = addr.WithZone(std::to_string(v6.sin6_scope_id));
  return {addr, ntohs(v6.sin6_port)};
}

}  // namespace kestrune::platform
