// What the system knows of its network. These calls block.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/address.h"

namespace kestrune::platform {

struct NetworkInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  // Each address with the length of its network's prefix.
  std::vector<IpPrefix> addresses;
  Bytes hardware_address;
};

Result<std::vector<NetworkInterface>> ListInterfaces();

// Asks the system's own resolver for the addresses of one family. A name that has none gives an
// empty list.
Result<std::vector<IpAddr>> LookUpHost(const std::string& host, bool ipv6);

// The DNS servers that the system is set to use.
std::vector<IpAddr> SystemNameServers();

std::filesystem::path HostsFilePath();

}  // namespace kestrune::platform
