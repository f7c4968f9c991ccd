// One ICMP echo.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/address.h"

namespace kestrune::platform {

// Blocks until the reply, and gives the round trip. Fails with kErrTimeout when none comes, and
// with kErrPermission where this user may not send pings.
Result<std::chrono::microseconds> Ping(const IpAddr& address, std::chrono::milliseconds limit);

// A socket that carries the echo requests of one ping flow to its destination and gives back the
// replies. Any one thread at a time.
class EchoSocket {
 public:
  virtual ~EchoSocket() = default;
  // Sends an ICMP echo request message (type, code, checksum, identifier, sequence and data) and
  // blocks until the reply with that sequence and data comes, which it gives with the request's
  // identifier. Fails with kErrTimeout when none comes in time.
  virtual Result<Bytes> Exchange(ByteView request, std::chrono::milliseconds limit) = 0;
};

// Bound to `interface_name` unless that is empty, and with `routing_mark` unless that is 0 (ignored
// where the system has no such marks).
Result<std::unique_ptr<EchoSocket>> OpenEchoSocket(const IpAddr& destination,
                                                   const std::string& interface_name,
                                                   int routing_mark);

}  // namespace kestrune::platform
