// A stage of a pipeline. The stream that it gives reads ahead and writes behind through two tasks
// on another loop, so that the work of the layers beneath it (a disguise that tags or encrypts
// each record, say) runs beside the work of the layers above, rather than after it.
//
// It owns the stream that it wraps, and its tasks are that stream's only reader and writer. Each
// direction holds at most `queue_size` bytes: read-ahead that nobody takes stops the reading
// beneath, and a write waits for room. Bytes come out in order; a failure beneath comes out after
// the bytes that came before it, from the next read or the next write. Deadlines bound the
// waiting for bytes or for room. CloseWrite waits, under the write deadline, until what was
// written before it has gone and the stream beneath has been half-closed.
//
// Close lets what was written go, for a second at most, and then closes the stream beneath, once
// both tasks have ended; Abort does the same and aborts it. Dropping the stream lets it go for as
// long, without waiting, and then releases the stream beneath without a farewell. Where the process
// has one loop, nothing would run beside the caller, and the stream is given back as it is.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune {

inline constexpr size_t kOffloadQueueSize = 256 * 1024;

StreamPtr NewOffloadedStream(StreamPtr inner, size_t queue_size = kOffloadQueueSize);

}  // namespace kestrune
