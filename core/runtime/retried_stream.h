// A stream that its peer may refuse unseen before it has taken it, as an HTTP/2 server that goes
// away refuses the calls that it had not begun to take, and that may then go once more on a new
// one. What is written is kept until the first byte read shows that the peer took the stream, up
// to `most_kept` bytes: a failure that `refused` owns before that opens the stream again with
// `reopen`, which may wait, and writes what was kept there. Past that bound, or after one retry,
// failures come out as they are.
//
// It owns what it wraps. One reader and one writer at a time, as with any stream; Close and the
// deadlines may come from any task; a Close ends a retry under way once its new stream is open,
// and the write deadline bounds its writing of what was kept there, as the read deadline does too
// where a read is what found the stream refused. A read that finds the writer's retry under way
// waits for it under its own deadline, as for any input.
#pragma once

#include <functional>

#include "core/runtime/stream.h"

namespace kestrune {

using Reopen = std::function<Result<StreamPtr>()>;
// Whether `failed` gave `error` because its peer refused it unseen.
using Refused = std::function<bool(const StreamPtr& failed, const Error& error)>;

StreamPtr NewRetriedStream(StreamPtr stream, Reopen reopen, Refused refused,
                           size_t most_kept = 64 << 10);

}  // namespace kestrune
