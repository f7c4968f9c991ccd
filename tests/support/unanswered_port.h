// A loopback port that answers no connection, as a host that is down answers none.
#pragma once

#include <memory>

#include "core/runtime/stream.h"
#include "platform/socket_options.h"

namespace kestrune::test {

struct UnansweredPort {
  AddrPort endpoint;
  // Its listener, which never accepts, and the connections of its own that hold its queue, as
  // short as the system makes it, so that the system drops what else comes and a connection to it
  // waits until it is given up. They go with the last copy.
  std::shared_ptr<const void> held;
};
UnansweredPort HoldUnansweredPort();

// Each system's own: listens with a queue as short as it allows.
bool ListenWithoutRoom(platform::SocketHandle socket);

}  // namespace kestrune::test
