// Two streams joined back to back in memory.
#pragma once

#include <utility>

#include "core/runtime/stream.h"

namespace kestrune {

inline constexpr ErrorCode kErrClosedPipe{"io: read/write on closed pipe"};

// A write waits until all but `buffer_size` of its bytes have been read. When one end is closed or
// dropped, the other reads what is left and then the stream's end, and its writes fail with
// kErrClosedPipe. Both ends have deadlines and CloseWrite.
std::pair<StreamPtr, StreamPtr> Pipe(size_t buffer_size = 0);

}  // namespace kestrune
