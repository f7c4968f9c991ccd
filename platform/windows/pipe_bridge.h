// The core's runtime waits on sockets, and a Windows named pipe is none. A bridge joins the pipe to
// one end of a loopback connection whose other end the caller has, and copies both ways on a
// thread of its own until either side ends; then it ends the other. Between two bridges, which
// speak in messages, an end of writing is carried as such, and the other way goes on.
#pragma once

#include <string>

#include "base/address.h"
#include "base/result.h"
#include "platform/socket_options.h"

namespace kestrune::platform {

// Connects `socket`, an unconnected TCP socket that does not block, to the pipe of that full name.
// Fails at once when there is no such pipe or when it is busy.
Status BridgeToPipe(SocketHandle socket, const std::string& name);
// The process that serves the pipe that BridgeToPipe connected `socket` to, as the pipe itself
// told when it was opened; and the end of that record, as the socket closes.
Result<int64_t> BridgedPipeServer(SocketHandle socket);
void ForgetBridge(SocketHandle socket);

// Serves the pipe of that full name, for the current user alone: each client that connects to it
// is bridged to a new connection to `listener`, a listening TCP socket of the loopback address.
Status ServePipe(SocketHandle listener, const std::string& name);
// Whether an accepted connection came from the bridge of the listener's pipe; others are turned
// away, since anybody may connect to a loopback port. True for listeners of no pipe.
bool IsFromPipe(SocketHandle listener, const AddrPort& peer);
// Ends the serving of the listener's pipe, if it has one. A listener closed otherwise ends it at
// the next client.
void StopServingPipe(SocketHandle listener);

}  // namespace kestrune::platform
