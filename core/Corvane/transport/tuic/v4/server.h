// Version 4's side of one accepted connection: it checks the client's token, answers every Connect
// with a Response before any relayed byte, and relays streams and packets to the engine.
#pragma once

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/tuic/types.h"
#include "core/Corvane/transport/tuic/v4/protocol.h"

namespace kestrune::tuic::v4 {

struct ServerOption {
  Handlers handlers;
  std::vector<Token> tokens;
  size_t max_udp_relay_packet_size = 0;
};

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr connection, const UUID& id);

}  // namespace kestrune::tuic::v4
