// Copying between two streams. A buffer is held only while bytes are in flight, and a destination
// that has stopped reading stops the source.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune {

// Copies until the source ends, and gives the count.
Result<uint64_t> Copy(Stream& to, Stream& from);

// Copies both ways and returns when both directions have ended, with both streams closed. A
// direction that ends cleanly half-closes its destination, or closes one that has no half-close; a
// direction that fails closes it.
void Relay(Stream& left, Stream& right);
// The same, but the context's end breaks it off and is then the failure.
Status RelayContext(const Context& ctx, Stream& left, Stream& right);

// The most that a relay reads at once. 0 or less leaves it to the relay.
void SetTCPMaxReadLength(int length);
int TCPMaxReadLength();

}  // namespace kestrune
