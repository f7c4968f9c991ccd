// A system socket that tasks can wait on: what the stream, datagram and listening sockets share.
// Nothing outside this folder includes this file.
#pragma once

#include <memory>

#include "core/runtime/task.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait_list.h"
#include "platform/socket.h"

namespace kestrune {
class Resumable;
}  // namespace kestrune

namespace kestrune::internal {

class WaitableSocket : public std::enable_shared_from_this<WaitableSocket> {
 public:
  enum Direction { kRead, kWrite };

  // `handle` is non-blocking, and `local` is the socket's own address, where the caller knows it
  // already. A write that has waited `patience` for room, or a read that has waited as long for
  // data, where that is not zero, gives the peer up, as timed out, once it has answered nothing for
  // so long (see platform::UnansweredFor): what we sent may be left unanswered while we only read.
  explicit WaitableSocket(platform::SocketHandle handle, const AddrPort& local = {},
                          Duration patience = {});
  ~WaitableSocket();

  platform::SocketHandle handle() const { return handle_; }

  // Makes a system call, again whenever the socket is ready, until it no longer would block. It
  // runs under the direction's lock, so Close can't take the handle away from it. What the system
  // says of a failure becomes the error that `to_error` makes of it.
  template <typename Call>
  Result<size_t> Perform(Direction direction, Call call,
                         Error (*to_error)(std::error_code) = &Error::FromSystem) {
    YieldOccasionally();
    Side& side = sides_[direction];
    std::unique_lock lock(side.mutex);
    while (true) {
      TRY(CheckOpen(side));
      side.ready = false;
      const platform::SocketResult result = call(handle_);
      if (result.error) return Fail(to_error(result.error));
      if (!result.would_block) return result.count;
      // The reactor tells only of changes: one that came between the call and the watch would
      // go unseen, so the call is tried once more when the watch is new.
      if (!side.ready && !side.watched) {
        TRY(Watch(direction));
        side.watched = true;
        continue;
      }
      TRY(WaitLocked(direction, lock));
    }
  }

  // Whether a call in this direction may go ahead: the socket is open and its deadline not past.
  Status Check(Direction direction);
  // Until the reactor reports the socket ready.
  Status Wait(Direction direction);
  // Where Wait would sleep with no deadline, leaves `reader` to be resumed in a new task once Wait
  // would return, and gives true. One reader at a time. With a patience, a timer looks at the peer
  // meanwhile as a waiting read does.
  bool ResumeWhenReady(Direction direction, Resumable& reader);
  void SetDeadline(Direction direction, TimePoint deadline);
  void Close(bool reset = false);
  // None once the socket is closed, unless it was asked for before.
  AddrPort LocalAddress();

 private:
  class Resumer;
  struct Side {
    std::mutex mutex;
    WaitList waiters;
    TimePoint deadline = kNoDeadline;
    bool watched = false;
    bool ready = false;
    // The peer has answered nothing for the patience: every call fails as timed out.
    bool gone = false;
    // Made for the first reader that waits without a task, and kept for the next.
    std::unique_ptr<Resumer> resumer;
    // Looks at the peer while a reader waits without a task, where there is a patience.
    std::unique_ptr<Timer> looker;
  };
  struct Registration;

  Status CheckOpen(const Side& side) const;
  Status WaitLocked(Direction direction, std::unique_lock<std::mutex>& lock);
  // Under the side's lock, once a call has waited until `look`: fails where the peer has answered
  // nothing for the patience, and fails every later call of that side, else moves `look` to when
  // it would have.
  Status LookAtPeer(Side& side, TimePoint& look);
  // Under the read side's lock, when the timer of a reader without a task runs.
  void LookForParkedReader();
  Status Watch(Direction direction);

  const platform::SocketHandle handle_;
  const Duration patience_;
  Side sides_[2];
  // Written under all three locks.
  bool closed_ = false;
  std::mutex mutex_;
  std::unique_ptr<Registration> registration_;
  // The waits that the reactor holds, under mutex_. With none, the socket may move to the reactor
  // of the loop that waits next.
  int watches_ = 0;
  AddrPort local_address_;
};

}  // namespace kestrune::internal
