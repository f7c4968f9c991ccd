// Whether an address is one of this machine's own, as the system sees it at the time of asking.
#pragma once

#include "base/address.h"

namespace kestrune::platform {

// False only where the system refuses a socket that address, so that nothing sent from it can come
// from a program here. Any thread may call it; it makes a few short system calls.
bool IsOwnAddress(const IpAddr& address);

}  // namespace kestrune::platform
