// A layer that only puts something in front of each direction, such as a request and its response,
// and leaves the rest of the stream as it is. It never reads beyond what `read` peeks at.
#pragma once

#include <functional>

#include "core/runtime/buffered_conn.h"

namespace kestrune {

struct Preamble {
  // Gives what goes out with the first write, which has the given size.
  std::function<Result<Bytes>(size_t first_write)> make;
  // Peeks at what the peer puts first, checks it and gives its size. After a time-out it is called
  // again.
  std::function<Result<size_t>(BufferedConn&)> read;
  // The peer does nothing before it has our preamble: see Stream::HandshakePending.
  bool is_request = false;
};

// Either function may be missing.
StreamPtr WithPreamble(StreamPtr stream, Preamble preamble);

// For a `make` that is known beforehand.
std::function<Result<Bytes>(size_t)> FixedPreamble(Bytes bytes);

}  // namespace kestrune
