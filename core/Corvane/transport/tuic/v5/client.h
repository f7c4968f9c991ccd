// The client of version 5. It authenticates each new connection with a token exported from its TLS
// session, opens one bidirectional stream per TCP connection, and writes the Connect there with the
// caller's first data following: no answer is awaited.
#pragma once

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/tuic/types.h"

namespace kestrune::tuic::v5 {

struct ClientOption {
  UUID uuid;
  std::string password;
  UdpRelayMode udp_relay_mode = UdpRelayMode::kNative;
  size_t max_udp_relay_packet_size = 1168;
  int64_t max_open_streams = 100;
};

// `udp`: whether this client serves UDP associations; the pool keeps separate clients for each.
ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial);

}  // namespace kestrune::tuic::v5
