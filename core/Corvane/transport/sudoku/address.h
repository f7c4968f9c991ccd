// The address of a Sudoku request, a multiplexed stream or a datagram: a type byte (1 IPv4, 3 a
// name, 4 IPv6), the address, and a 2-byte port.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::sudoku {

// From "host:port"; an IPv6 literal loses its zone.
Result<Bytes> EncodeAddress(std::string_view host_port);
// Gives "host:port", with brackets around a host that holds a colon.
Result<std::string> DecodeAddress(ByteReader& reader);

}  // namespace kestrune::sudoku
