/*
 * Turns the kernel's text tables of IPv4 and IPv6 routes into one RoutingTable, and reads an
 * interface's MTU from sysfs. An unreadable IPv4 table fails the call, while an unreadable IPv6
 * one just adds no routes.
 */
#include "platform/routes.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/files.h"

namespace kestrune::platform {
namespace {

std::string AddressText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address, text, sizeof text);
  return text;
}

std::string Ipv6Text(const char* hex) {
  unsigned char address[16] = {};
  for (unsigned char& byte : address) {
    // The table writes an address as 32 hex digits without colons, so each pass takes two; from
    // the first pair that does not parse, the bytes stay zero.
    if (std::sscanf(hex, "%2hhx", &byte) != 1) break;
    hex += 2;
  }
  return AddressText(AF_INET6, address);
}

}  // namespace

Result<RoutingTable> ReadRoutingTable() {
  RoutingTable table;
  char name[17] = {};
  unsigned flags = 0;

  const std::string ipv4_lines = TRY(ReadFile("/proc/net/route"));
  std::istringstream ipv4(ipv4_lines);
  for (std::string line; std::getline(ipv4, line);) {
    unsigned destination = 0, gateway = 0, mask = 0;
    if (std::sscanf(line.c_str(), "%16s %x %x %x %*s %*s %*s %x", name, &destination, &gateway,
                    &flags, &mask) != 5)
      continue;
    table.routes.push_back({AddressText(AF_INET, &destination), std::popcount(mask),
                            AddressText(AF_INET, &gateway), name, flags});
  }

  std::istringstream ipv6(ReadFile("/proc/net/ipv6_route").value_or(""));
  for (std::string line; std::getline(ipv6, line);) {
    char destination[34] = {}, gateway[34] = {};
    unsigned prefix = 0;
    if (std::sscanf(line.c_str(), "%32s %x %*s %*s %32s %*s %*s %*s %x %16s", destination, &prefix,
                    gateway, &flags, name) != 5)
      continue;
    table.routes.push_back(
        {Ipv6Text(destination), static_cast<int>(prefix), Ipv6Text(gateway), name, flags});
  }
  return table;
}

int InterfaceMtu(const std::string& name) {
  // An interface that does not exist gives 0.
  return std::atoi(ReadFile("/sys/class/net/" + name + "/mtu").value_or("").c_str());
}

}  // namespace kestrune::platform
