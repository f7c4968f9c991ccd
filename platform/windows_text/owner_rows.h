// The search through the tables of TCP connections and UDP sockets that the IP helper gives, each
// row with the process that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_owner.h"

namespace kestrune::platform {

struct OwnerRow {
  AddrPort local;   // unmapped
  AddrPort remote;  // of a TCP connection
  bool established = false;
  uint32_t pid = 0;
};

// Of an established TCP connection at that address, and that peer where the query knows it; of a
// UDP socket bound to that address, else to any address, on its port. A socket bound to any
// address sends from this machine's addresses only: `own_source` tells whether the query's is one.
std::optional<uint32_t> FindOwnerRow(const std::vector<OwnerRow>& rows, const SocketQuery& query,
                                     bool own_source);

// What stands for the path of the system's own process, which has no program file to ask the
// system for; none for any other. Not for 0 either: the idle process owns no socket, and the
// tables give 0 where they know no owner.
std::optional<std::string> SystemProcessPath(uint32_t pid);

}  // namespace kestrune::platform
