// A deadline that can move while a call waits on it, for streams that are fed from memory (the
// streams of a multiplexer, say). It is guarded by the stream's own lock:
//
//   void SetReadDeadline(TimePoint t) { std::lock_guard l(mutex_); read_deadline_.Set(t, changed_);
//   } TRY(read_deadline_.Wait(lock, changed_, [&] { return closed_ || !input_.empty(); }));
#pragma once

#include "core/runtime/sync.h"

namespace kestrune {

class PipeDeadline {
 public:
  void Set(TimePoint deadline, Condition& changed) {
    deadline_ = deadline;
    changed.NotifyAll();
  }

  TimePoint deadline() const { return deadline_; }
  bool HasPassed() const { return deadline_ != kNoDeadline && deadline_ <= Now(); }

  // Until `ready()` holds. Past the deadline it fails with kErrTimeout, ready or not.
  template <typename Lock, typename Predicate>
  Status Wait(Lock& lock, Condition& changed, Predicate ready) const {
    while (true) {
      if (HasPassed()) return Fail(kErrTimeout);
      if (ready()) return {};
      changed.WaitOnce(lock, deadline_);
    }
  }

 private:
  TimePoint deadline_ = kNoDeadline;
};

}  // namespace kestrune
