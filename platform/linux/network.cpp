/*
 * Lists the machine's network interfaces with their addresses, looks up hosts through the system's
 * resolver, and reads the name servers from /etc/resolv.conf. ListInterfaces gathers the entries
 * of getifaddrs by interface name, and AddAddress adds to an interface what one entry holds.
 * Addresses from the system pass through ToEndpoint to become IpAddr.
 */
#include "platform/network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>

#include <bit>

#include "base/scope_exit.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/socket_address.h"

namespace kestrune::platform {
namespace {

void AddAddress(NetworkInterface& interface, const ifaddrs& entry) {
  if (entry.ifa_addr->sa_family == AF_PACKET) {
    const auto& link = reinterpret_cast<const sockaddr_ll&>(*entry.ifa_addr);
    // The length that the system reports may exceed the array, as the 20 bytes of an InfiniBand
    // address do, so it is cut to what the array holds.
    const size_t size = std::min<size_t>(link.sll_halen, sizeof(link.sll_addr));
    interface.hardware_address.assign(link.sll_addr, link.sll_addr + size);
    return;
  }
  const IpAddr addr = ToEndpoint(*entry.ifa_addr).addr;
  if (!addr.IsValid() || entry.ifa_netmask == nullptr) return;
  const IpAddr mask = ToEndpoint(*entry.ifa_netmask).addr;
  int bits = 0;
  for (const uint8_t byte : mask.bytes()) bits += std::popcount(byte);
  interface.addresses.emplace_back(addr, bits);
}

}  // namespace

Result<std::vector<NetworkInterface>> ListInterfaces() {
  ifaddrs* entries = nullptr;
  if (getifaddrs(&entries) != 0) {
    return Fail("list interfaces: {}", Error::FromSystem({errno, std::generic_category()}));
  }
  const ScopeExit free_entries([&] { freeifaddrs(entries); });

  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives an entry for each address, so a name comes back as often as its interface
    // has addresses.
    auto known = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const auto& other) { return other.name == entry->ifa_name; });
    if (known == interfaces.end()) {
      // Inserting may move the vector's elements, so `known` is taken anew from the result.
      known = interfaces.insert(known, {.index = static_cast<int>(if_nametoindex(entry->ifa_name)),
                                        .name = entry->ifa_name,
                                        .up = (entry->ifa_flags & IFF_UP) != 0,
                                        .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    // An interface without an address is still listed, with none.
    if (entry->ifa_addr != nullptr) AddAddress(*known, *entry);
  }
  return interfaces;
}

Result<std::vector<IpAddr>> LookUpHost(const std::string& host, bool ipv6) {
  std::vector<IpAddr> addresses;
  // c_str() would end at the zero byte, and another, shorter name would be looked up.
  if (Contains(host, '\0')) return addresses;
  // With one socket type given, an address is not repeated for each type.
  const addrinfo hints{.ai_family = ipv6 ? AF_INET6 : AF_INET, .ai_socktype = SOCK_STREAM};
  addrinfo* entries = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &entries);
  // A name that does not exist, or has no address of this family, is an answer and not a failure:
  // the list is empty.
  if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY) return addresses;
  if (error != 0) return Fail("lookup {}: {}", host, ToLower(gai_strerror(error)));
  for (const addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
    addresses.push_back(ToEndpoint(*entry->ai_addr).addr);
  }
  freeaddrinfo(entries);
  return addresses;
}

std::vector<IpAddr> SystemNameServers() {
  // A file that cannot be read counts as one that names no servers.
  const std::string settings = ReadFile("/etc/resolv.conf").value_or("");
  std::vector<IpAddr> servers;
  for (const std::string_view line : Split(settings, "\n")) {
    const auto words = Fields(line);
    if (words.size() < 2 || words[0] != "nameserver") continue;
    if (const IpAddr server = IpAddr::ParseOrNone(words[1]); server.IsValid()) {
      servers.push_back(server);
    }
  }
  return servers;
}

std::filesystem::path HostsFilePath() { return "/etc/hosts"; }

}  // namespace kestrune::platform
