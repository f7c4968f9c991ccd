// Which process owns a local socket. Any thread may call it.
#pragma once

#include <string>

#include "base/address.h"
#include "base/result.h"

namespace kestrune::platform {

inline constexpr ErrorCode kErrProcessNotFound{"process not found"};

struct SocketQuery {
  bool udp = false;
  AddrPort local;  // not IPv4-mapped
  AddrPort peer;   // of a TCP socket, if known: it makes the search much cheaper
};

struct SocketOwner {
  uint32_t uid = 0;
  std::string path;  // of the executable; empty when the system would not tell
  int pid = 0;       // 0 when the system would not tell
};

enum class SearchEffort {
  kQuick,     // a few short system calls; an empty path means that a thorough search may find more
  kThorough,  // blocks
};

// Finds established TCP sockets, and UDP sockets bound to that address or to any.
Result<SocketOwner> FindSocketOwner(const SocketQuery& query, SearchEffort effort);

// A hint that the TCP socket found on that port is done with. It makes later searches cheaper.
void NoteSocketEnded(uint16_t local_port);

// The descriptors that the searches keep open to be quick: a kernel socket for each thread that
// has asked, and the descriptor folders of the few processes found last. They are bounded by
// those, however long the process runs.
size_t SocketOwnerDescriptors();

}  // namespace kestrune::platform
