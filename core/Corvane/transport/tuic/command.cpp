#include "core/Corvane/transport/tuic/command.h"

#include <fmt/format.h>

namespace kestrune::tuic {

std::string CommandName(uint8_t type, bool response) {
  static constexpr const char* kNames[] = {"Authenticate", "Connect", "Packet", "Dissociate",
                                           "Heartbeat"};
  if (type < std::size(kNames)) return kNames[type];
  if (response && type == 0xff) return "Response";
  return fmt::format("UnknowCommand: {:#x}", type);
}

Failure WrongCommand(uint8_t type, bool response) {
  return Fail("error command type: {}", CommandName(type, response));
}

Bytes EncodeConnect(uint8_t version, const Address& address) {
  ByteWriter out;
  out.U8(version).U8(kConnect);
  address.WriteTo(out);
  return out.Take();
}

}  // namespace kestrune::tuic
