// Two streams joined back to back in memory, each of whose reading and writing sides close on their
// own, so that the end of the uplink and the end of the downlink of a tunnel session can be told
// apart. Nothing is buffered: a write returns once readers have taken all of it, and an empty write
// still hands one empty piece to a reader. Any number of tasks may read and write both ends; the
// writers of one end take turns whole.
//
// A reader that only passes what it reads on to a stream may lend that stream to the peer's writers
// instead: they write to it themselves, on their own tasks, and no byte is copied in between.
#pragma once

#include <functional>
#include <utility>

#include "core/runtime/stream.h"

namespace kestrune::sudoku {

inline constexpr ErrorCode kErrLentElsewhere{"sudoku: another reader lends the pipe"};

// Where the peer's writes go while a reader lends it: `write` puts a write's pieces on `conn`,
// whose write deadline follows the writer's, and passes at once should the pipe close meanwhile.
struct PipeSink {
  Stream& conn;
  std::function<Status(std::span<const ByteView>)> write;
};

class HalfPipeConn : public Stream {
 public:
  // Reads here fail with kErrClosedPipe, and so do the peer's writes.
  virtual void CloseRead() = 0;
  // Lends `sink` to the peer's writers, one at a time, until it ends: with kErrEof once they have
  // closed their side, kErrTimeout after `idle` with no write, kErrClosedPipe when this side
  // closes, or the error of a write that the sink failed, which fails that write too. A write of
  // nothing passes the sink by. One reader lends at a time: the latest takes over, once a write
  // in the sink of the one before has ended, and that one ends with kErrLentElsewhere.
  virtual Status Lend(const PipeSink& sink, Duration idle) = 0;
};
using HalfPipePtr = std::shared_ptr<HalfPipeConn>;

// Reading a closed side or writing one fails with kErrClosedPipe; reading after the peer's
// CloseWrite is the end of the stream; Close closes both sides, and Abort does too, after which the
// peer's reads and writes fail as on a reset connection. Dropping an end closes it.
std::pair<HalfPipePtr, HalfPipePtr> NewHalfPipe();

}  // namespace kestrune::sudoku
