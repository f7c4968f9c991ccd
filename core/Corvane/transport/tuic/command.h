// The command header that both versions begin every command with, and the texts of its types.
#pragma once

#include <array>
#include <string>

#include "base/result.h"
#include "core/Corvane/transport/tuic/address.h"

namespace kestrune::tuic {

// The types of both versions; version 4 adds its Response.
inline constexpr uint8_t kAuthenticate = 0;
inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kPacket = 2;
inline constexpr uint8_t kDissociate = 3;
inline constexpr uint8_t kHeartbeat = 4;

// What an Authenticate proves the client with, in either version.
using Token = std::array<uint8_t, 32>;

// A Connect of the version: the header, then the address.
Bytes EncodeConnect(uint8_t version, const Address& address);

// "Authenticate", "Connect", ...; `response` names version 4's 0xff. Others are
// "UnknowCommand: 0x9".
std::string CommandName(uint8_t type, bool response);

// "error command type: <name>".
Failure WrongCommand(uint8_t type, bool response);

// Reads a header and checks its type.
template <typename Reader>
Status ExpectCommand(Reader& in, uint8_t type, bool response = false) {
  (void)TRY(in.U8());  // the version: the front chose the handler by it
  const uint8_t got = TRY(in.U8());
  if (got != type) return WrongCommand(got, response);
  return {};
}

}  // namespace kestrune::tuic
