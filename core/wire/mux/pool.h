// The sessions of one proxy, and the choice between sharing one and dialling another. Any task may
// call it.
#pragma once

#include <functional>

#include "core/wire/mux/session.h"

namespace kestrune::mux {

// An idle session is always used. Otherwise the least busy one is, if `max_connections` have been
// dialled, or if it has fewer streams than a threshold: `max_streams` when that alone of the two
// maxima is set, else `min_streams`.
struct PoolLimits {
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
};

class Pool {
 public:
  using Dial = std::function<Result<SessionPtr>(const Context&)>;
  using Open = std::function<Result<StreamPtr>(Session&)>;

  Pool(PoolLimits limits, Dial dial) : limits_(limits), dial_(std::move(dial)) {}

  // When `open` fails, which it does on a session that has just ended, it gets one more session.
  Result<StreamPtr> OpenStream(const Context& ctx, const Open& open);
  // Closes the sessions with their streams. The pool stays usable.
  void Close();

 private:
  SessionPtr FindSession();

  const PoolLimits limits_;
  const Dial dial_;
  Mutex choosing_;  // held through a dial, so that a burst of streams shares its result
  std::mutex mutex_;
  std::vector<SessionPtr> sessions_;
};

}  // namespace kestrune::mux
