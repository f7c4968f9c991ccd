/*
 * Switches a TCP socket to a congestion control that sends at a given rate, and fails if the
 * kernel refuses either step.
 */
#include "platform/send_rate.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kestrune::platform {

Status SetFixedSendRate(SocketHandle socket, uint64_t bytes_per_second) {
  constexpr std::string_view kAlgorithm = "brutal";
  constexpr int kParametersOption = 23301;
  const struct {
    uint64_t rate;
    uint32_t window_gain_in_tenths;
  } parameters{bytes_per_second, 20};
  // The algorithm must be chosen first, as the second option is its own. The gain of 20 tenths
  // means 2.0.
  if (setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, kAlgorithm.data(), kAlgorithm.size()) == 0 &&
      setsockopt(socket, IPPROTO_TCP, kParametersOption, &parameters, sizeof(parameters)) == 0) {
    return {};
  }
  return Fail("enable TCP Brutal: {}", Error::FromSystem({errno, std::generic_category()}));
}

}  // namespace kestrune::platform
