#include "tests/support/port_claim.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrune::test {

// A name in the abstract socket space, held by a socket that is never closed.
bool ClaimPortName(uint16_t port) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un name{.sun_family = AF_UNIX};
  fmt::format_to(name.sun_path + 1, "kestrune-test-port-{}", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof(name)) != 0) {
    close(fd);
    return false;
  }
  return true;
}

}  // namespace kestrune::test
