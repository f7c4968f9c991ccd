// Trojan, for a client and for a server: a key made of the password, a request, and then the stream
// as it is, or datagrams. There is no response.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::trojan {

// The SHA-224 of the password in hexadecimal.
using UserKey = std::array<uint8_t, 56>;
UserKey Key(std::string_view password);

// kMux carries an smux session.
enum class Command : uint8_t { kTcp = 1, kUdp = 3, kMux = 0x7f };

struct Request {
  Command command;
  NetAddr destination;
};

Status WriteHeader(Stream& conn, const UserKey& key, const Request& request);

// What follows the key. These read nothing beyond the request.
Result<Request> ReadRequest(Stream& conn);
// A stream of a kMux session starts with this shorter form.
Result<Request> ReadMuxRequest(Stream& stream);

// The datagrams of Command::kUdp. A payload of more than 8192 bytes goes out as several, and one
// that arrives addressed by name is an error. Any number of tasks may write.
PacketStreamPtr NewPacketConn(StreamPtr conn);

}  // namespace kestrune::trojan
