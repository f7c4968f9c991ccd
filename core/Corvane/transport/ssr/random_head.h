// Opens a connection with a random head that ends in its own checksum, and sends nothing more
// until the server has answered with random bytes of its own.
#pragma once

#include "core/Corvane/transport/ssr/obfs.h"

namespace kestrune::ssr {

ObfsPtr NewRandomHead();

// Whether the bytes end with the complement of the CRC-32 of the bytes before, little-endian.
bool IsRandomHead(ByteView head);

}  // namespace kestrune::ssr
