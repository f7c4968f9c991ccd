// The client of version 4. It authenticates each new connection with the token's hash and waits
// for the server's Response to each Connect, unless fast open hands the stream out at once and
// checks the Response at the first read.
#pragma once

#include "core/Corvane/transport/tuic/types.h"
#include "core/Corvane/transport/tuic/v4/protocol.h"

namespace kestrune::tuic::v4 {

struct ClientOption {
  Token token{};
  UdpRelayMode udp_relay_mode = UdpRelayMode::kNative;
  Duration request_timeout{};  // zero or less: no limit
  size_t max_udp_relay_packet_size = 1252;
  bool fast_open = false;
  int64_t max_open_streams = 100;
};

inline constexpr ErrorCode kErrConnectFailed{"connect failed"};

ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial);

}  // namespace kestrune::tuic::v4
