// Version 5's side of one accepted connection: it checks the client's Authenticate against the
// users, holds every other command until the verdict, relays Connect streams and Packets to the
// engine, and ends associations on Dissociate.
#pragma once

#include <map>

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/tuic/types.h"

namespace kestrune::tuic::v5 {

struct ServerOption {
  Handlers handlers;
  std::map<UUID, std::string> users;  // to passwords
  size_t max_udp_relay_packet_size = 0;
};

// `id` tells this connection's associations apart from those of others.
ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr connection, const UUID& id);

}  // namespace kestrune::tuic::v5
