// The address form of VMess, VLESS and Mux.Cool: the port first, then a type (1 IPv4, 2 name,
// 3 IPv6) and the host.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::vmess {

// What a request is for, in VMess and in VLESS. kMux has no address.
enum class Command : uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

Status WriteAddress(ByteWriter& out, const NetAddr& address);
Result<NetAddr> ReadAddress(ByteReader& in);
// Reads nothing beyond it.
Result<NetAddr> ReadAddress(Stream& in);

}  // namespace kestrune::vmess
