// Random bytes for padding that crosses the wire beside sealed data: an observer must not tell them
// from random, but nothing rests on their staying secret, and a sender may pad every message. So
// they come from a ChaCha20 stream that the system's generator keys, not from a call into the
// system for each message. Any thread may call it; each thread has a stream of its own.
#pragma once

#include "base/bytes.h"

namespace kestrune::crypto {

void FillPadding(MutableBytes padding);

}  // namespace kestrune::crypto
