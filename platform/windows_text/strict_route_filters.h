// The packet filters with which a strict route keeps traffic on the TUN adapter on Windows, as the
// system's filtering platform is to be given them. They all go into one sublayer of their own,
// where among the filters that match a connection the one of the highest weight decides: the core
// itself and the adapter are let through, and below them DNS elsewhere is blocked and, when the
// adapter has no IPv6 address, IPv6 off this machine. The system is then told to ask the adapter's
// own DNS servers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/address.h"

namespace kestrune::platform {

// Where a connection is judged: as it is opened from here, or as one from outside is taken.
enum class FilterLayer { kConnectV4, kConnectV6, kAcceptV4, kAcceptV6 };

enum class FilterAction { kPermit, kBlock };

struct FilterCondition {
  enum Field {
    kOwnProgram,      // the connection is this program's
    kLocalInterface,  // `value` is the interface's LUID
    kRemotePort,      // `value` is the port
    kLoopback,        // the connection stays on this machine
  };
  Field field;
  uint64_t value = 0;

  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

// Matches what meets every one of its conditions.
struct PacketFilter {
  FilterLayer layer;
  uint8_t weight;  // 0 to 15 within the sublayer
  std::vector<FilterCondition> conditions;
  FilterAction action;

  friend bool operator==(const PacketFilter&, const PacketFilter&) = default;
};

std::vector<PacketFilter> StrictRouteFilters(uint64_t adapter_luid, bool adapter_has_ipv6);

// As in "connect-v6 weight 9 permit loopback": for logs and tests.
std::string FilterText(const PacketFilter& filter);

// The DNS servers that the adapter gives the system, one family at a time, as the system's call
// takes them. With DNS blocked everywhere else, a network whose resolver is on the LAN, and so off
// the adapter's routes, would otherwise leave the system nothing to ask.
struct AdapterNameServers {
  bool ipv6 = false;
  // Addresses joined by commas; empty takes the family's servers away again.
  std::string servers;
};

// `servers` are the adapter's own DNS servers, which the DNS hijack answers. One entry for each
// family that they have addresses of, IPv4 first.
std::vector<AdapterNameServers> AdapterDnsServers(const std::vector<IpAddr>& servers);

}  // namespace kestrune::platform
