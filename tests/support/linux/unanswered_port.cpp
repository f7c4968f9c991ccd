/*
 * Listens with a backlog of 0, where Linux queues one unaccepted connection.
 */
#include "tests/support/unanswered_port.h"

#include <sys/socket.h>

namespace kestrune::test {

bool ListenWithoutRoom(platform::SocketHandle socket) {
  return listen(static_cast<int>(socket), 0) == 0;
}

}  // namespace kestrune::test
