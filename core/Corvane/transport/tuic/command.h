// The command header that both versions begin every command with, and the texts of its types.
#pragma once

#include <string>

#include "base/result.h"

namespace kestrune::tuic {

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
