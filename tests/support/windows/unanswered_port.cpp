#include "tests/support/unanswered_port.h"

#include <winsock2.h>

namespace kestrune::test {

bool ListenWithoutRoom(platform::SocketHandle socket) {
  return listen(static_cast<SOCKET>(socket), 0) == 0;
}

}  // namespace kestrune::test
