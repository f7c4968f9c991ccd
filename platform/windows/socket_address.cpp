#include "platform/windows/socket_address.h"

namespace kestrune::platform {

void StartSockets() {
  [[maybe_unused]] static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
}

}  // namespace kestrune::platform
