// What can be asked of a socket when it is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::platform {

using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

struct KeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
};

struct SocketOptions {
  // Traffic leaves by this interface, or the socket fails to open.
  std::string interface_name;
  // Ignored where the system has no such marks.
  int routing_mark = 0;
  // TCP only. The last two are wishes, dropped where the system lacks them.
  std::optional<KeepAlive> keep_alive;
  bool fast_open = false;
  bool multipath = false;
  // TCP only, a wish, for connections with programs on this machine, between which lies nothing
  // that has a queue to spare: what is sent goes at once, rather than paced, as the system's
  // congestion control may pace it for a network. A listener passes it on to what it accepts.
  bool unpaced = false;
  // UDP only.
  bool reuse_address = false;
  bool broadcast = false;
  // For a server at several of the machine's addresses: each datagram read says which one it was
  // sent to, so that the answer goes from there. A client drops one from another.
  bool note_destination = false;
};

}  // namespace kestrune::platform
