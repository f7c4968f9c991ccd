// Two streams joined back to back in memory, each of whose reading and writing sides close on their
// own, so that the end of the uplink and the end of the downlink of a tunnel session can be told
// apart. Nothing is buffered: a write returns once readers have taken all of it, and an empty write
// still hands one empty piece to a reader. Any number of tasks may read and write both ends; the
// writers of one end take turns whole.
#pragma once

#include <utility>

#include "core/runtime/stream.h"

namespace kestrune::sudoku {

class HalfPipeConn : public Stream {
 public:
  // Reads here fail with kErrClosedPipe, and so do the peer's writes.
  virtual void CloseRead() = 0;
};
using HalfPipePtr = std::shared_ptr<HalfPipeConn>;

// Reading a closed side or writing one fails with kErrClosedPipe; reading after the peer's
// CloseWrite is the end of the stream; Close closes both sides. Dropping an end closes it.
std::pair<HalfPipePtr, HalfPipePtr> NewHalfPipe();

}  // namespace kestrune::sudoku
