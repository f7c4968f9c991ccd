// The system's socket addresses as ours (from platform/socket_address.h), and the start of Windows
// Sockets.
#pragma once

#include "platform/socket_address.h"

namespace kestrune::platform {

// Before the first call of Windows Sockets; once is enough, and any thread may call it.
void StartSockets();

}  // namespace kestrune::platform
