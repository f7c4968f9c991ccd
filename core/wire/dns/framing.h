// DNS over a stream, where each message follows its length in two bytes (RFC 7766).
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::dns {

Result<Bytes> ReadFramed(Stream& stream, size_t limit = 65535);
Status WriteFramed(Stream& stream, ByteView message);

}  // namespace kestrune::dns
