// This machine's network interfaces, from a list that is kept for a while. Any task may call; a
// call that has to read the list again waits.
#pragma once

#include <functional>
#include <memory>

#include "platform/network.h"

namespace kestrune::iface {

using Interface = platform::NetworkInterface;
using InterfaceList = std::shared_ptr<const std::vector<Interface>>;

inline constexpr ErrorCode kErrIfaceNotFound{"interface not found"};

Result<InterfaceList> Interfaces();
// A list that is being read as the cache is flushed is not kept.
void FlushCache();

using Lister = std::function<Result<std::vector<Interface>>()>;
// Reads the list with `lister` in place of the system; none puts the system back.
void SetListerForTesting(Lister lister);

Result<Interface> ResolveInterface(std::string_view name);
// The interface that has the address, or else the one whose network holds it most narrowly.
Result<Interface> ResolveInterfaceByAddr(const IpAddr& addr);
Result<bool> IsLocalIp(const IpAddr& addr);

}  // namespace kestrune::iface
