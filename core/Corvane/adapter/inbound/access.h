// Which addresses may use the local ports, and which need no login. Any task may call these.
#pragma once

#include <vector>

#include "base/address.h"

namespace kestrune::inbound {

// All three start empty, so nobody is allowed until a configuration says so.
void SetSkipAuthPrefixes(std::vector<IpPrefix> prefixes);
void SetAllowedIPs(std::vector<IpPrefix> prefixes);
void SetDisAllowedIPs(std::vector<IpPrefix> prefixes);
std::vector<IpPrefix> SkipAuthPrefixes();
std::vector<IpPrefix> AllowedIPs();
std::vector<IpPrefix> DisAllowedIPs();

// Both are false for an address that is no endpoint.
bool SkipAuthRemoteAddr(const NetAddr& remote);
bool IsRemoteAddrAllowed(const NetAddr& remote);

}  // namespace kestrune::inbound
