// What a session carries before its traffic: a SOCKS5 request without the method negotiation,
// `05 cmd 00 address`, and the SOCKS5 reply. After a UDP association, the session carries SOCKS5
// datagrams, each wrapped as `00`, a 2-byte length, the datagram and `ff`.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::mieru {

enum class Command : uint8_t { kConnect = 1, kUdpAssociate = 3 };

enum class Reply : uint8_t {
  kSucceeded = 0,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

struct Request {
  uint8_t command = 0;  // any value: the server answers those it does not know
  NetAddr destination;
};

Status WriteRequest(Stream& stream, Command command, const NetAddr& destination);
Result<Request> ReadRequest(Stream& stream);
Status WriteReply(Stream& stream, Reply reply);
// Fails with the reply's code when it is not success.
Status ReadReply(Stream& stream);

// The datagrams of an association. Any number of tasks may write.
PacketStreamPtr NewAssociation(StreamPtr session);

}  // namespace kestrune::mieru
