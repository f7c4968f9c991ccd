#include <array>

#include "platform/socket.h"

namespace kestrune::platform {

// What an ICMP message about a datagram becomes: Windows tells of a port that refused it as a
// reset, and of one that outlived its hops as a reset of the network; other systems tell of a
// refusal as such, and of a host or network that can't be reached.
bool TellsOfOnePeer(std::error_code error) {
  constexpr std::array kOfOnePeer = {std::errc::connection_refused, std::errc::connection_reset,
                                     std::errc::network_reset, std::errc::host_unreachable,
                                     std::errc::network_unreachable};
  for (const std::errc code : kOfOnePeer) {
    if (error == code) return true;
  }
  return false;
}

}  // namespace kestrune::platform
