// The random bytes that pad mieru's segments before and after their sealed parts. They cross the
// wire in the clear, so an observer must not tell them from random, but nothing rests on their
// staying secret, and a sender pads every segment: so they come from a ChaCha20 stream that the
// system's generator keys, not from a call into the system for each segment. Any thread may call
// it; each thread has a stream of its own.
#pragma once

#include "base/bytes.h"

namespace kestrune::mieru {

void FillPadding(MutableBytes padding);

}  // namespace kestrune::mieru
