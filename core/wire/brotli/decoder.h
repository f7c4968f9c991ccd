// Decodes brotli streams (RFC 7932), such as the compressed certificates of a TLS handshake.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::brotli {

// The whole stream, which must end where `compressed` does. Output beyond `limit` bytes is refused
// before it is made, so that a few bytes cannot claim a great deal of memory.
Result<Bytes> Decompress(ByteView compressed, size_t limit);

}  // namespace kestrune::brotli
