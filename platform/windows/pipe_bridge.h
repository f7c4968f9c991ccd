// The core's runtime waits on sockets, and a Windows named pipe is none. A bridge joins the pipe to
// one end of a loopback connection whose other end the caller has, and copies both ways on a
// thread of its own until either side ends; then it ends the other.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/socket_options.h"

namespace kestrune::platform {

// Connects `socket`, an unconnected TCP socket that does not block, to the pipe of that full name.
// Fails at once when there is no such pipe or when it is busy.
Status BridgeToPipe(SocketHandle socket, const std::string& name);

}  // namespace kestrune::platform
