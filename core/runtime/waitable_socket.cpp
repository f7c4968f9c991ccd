#include "core/runtime/waitable_socket.h"

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime/loop.h"
#include "core/runtime/socket.h"

namespace kestrune::internal {

// Asio only tells when the socket is ready. It is told of datagrams whatever the socket carries:
// on Windows it would wait for a stream by a read of no bytes, which a listener fails at once, and
// for datagrams it asks the system which sockets are readable, as it does elsewhere. From the first
// wait on it owns the handle. It names its loop's executor as it is, not in the general form that
// each pending wait would carry a copy of.
//
// It moves to the loop of a task that waits while the reactor holds no other wait, so that a
// socket whose reader runs on another loop than the one that first waited, as a pooled session's
// does, is not woken through a thread that has nothing else to do with it.
struct WaitableSocket::Registration {
  class Socket : public boost::asio::basic_datagram_socket<boost::asio::generic::datagram_protocol,
                                                           boost::asio::io_context::executor_type> {
   public:
    using basic_datagram_socket::basic_datagram_socket;

    // Every handle here is non-blocking from its start, as the first call of Perform needs. Asio,
    // not told so, would set it again with a system call at the first wait.
    void KnowNonBlocking() {
      impl_.get_implementation().state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
    }
  };
  Socket socket;
  Loop* loop;
};

// A waiter that no task sleeps for: its wake starts one.
class WaitableSocket::Resumer final : public Sleeper {
 public:
  void Park(TimePoint /*deadline*/) override {}

  // Under the side's lock, which the reader's work must not wait for: it goes to a task, or to the
  // loop.
  void Wake() override {
    Resumable& woken = *reader;
    if (Spawn([&woken] { woken.Resume(); })) return;
    boost::asio::post(Loop::Nearest().reactor(), [&woken] { woken.Refused(); });
  }

  WaitList::Entry entry{.sleeper = this};
  Resumable* reader = nullptr;
};

WaitableSocket::WaitableSocket(platform::SocketHandle handle, const AddrPort& local,
                               Duration patience)
    : handle_(handle), patience_(patience), local_address_(local) {}

WaitableSocket::~WaitableSocket() { Close(); }

Status WaitableSocket::CheckOpen(const Side& side) const {
  if (closed_) return Fail(kErrClosed);
  if (side.gone) return Fail(kErrConnectionTimedOut);
  if (side.deadline != kNoDeadline && side.deadline <= Now()) return Fail(kErrTimeout);
  return {};
}

Status WaitableSocket::Check(Direction direction) {
  const std::lock_guard lock(sides_[direction].mutex);
  return CheckOpen(sides_[direction]);
}

Status WaitableSocket::Wait(Direction direction) {
  std::unique_lock lock(sides_[direction].mutex);
  return WaitLocked(direction, lock);
}

bool WaitableSocket::ResumeWhenReady(Direction direction, Resumable& reader) {
  Side& side = sides_[direction];
  std::lock_guard lock(side.mutex);
  if (closed_ || side.gone || side.ready || side.deadline != kNoDeadline) return false;
  if (side.resumer == nullptr) side.resumer = std::make_unique<Resumer>();
  Resumer& resumer = *side.resumer;
  if (resumer.entry.listed) return false;
  if (!side.watched && !Watch(direction)) return false;
  side.watched = true;
  resumer.reader = &reader;
  side.waiters.Add(resumer.entry);
  if (patience_ > Duration()) {
    if (side.looker == nullptr) {
      side.looker = std::make_unique<Timer>([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->LookForParkedReader();
      });
    }
    side.looker->Reset(patience_);
  }
  return true;
}

// Only a call that has waited the patience asks the system about the peer: one that goes ahead
// sooner costs nothing more. A read waits so where what we sent goes unanswered while the peer
// sends nothing, which holds the keep-alive's probes back.
Status WaitableSocket::WaitLocked(Direction direction, std::unique_lock<std::mutex>& lock) {
  Side& side = sides_[direction];
  TimePoint look = patience_ > Duration() ? After(patience_) : kNoDeadline;
  while (true) {
    TRY(CheckOpen(side));
    if (side.ready) return {};
    if (look <= Now()) TRY(LookAtPeer(side, look));
    if (!side.watched) TRY(Watch(direction));
    side.watched = true;
    side.waiters.Wait(lock, std::min(side.deadline, look));
  }
}

// The peer is gone, and so is all that the system still holds for it: the coming close resets.
Status WaitableSocket::LookAtPeer(Side& side, TimePoint& look) {
  const Duration unanswered = platform::UnansweredFor(handle_);
  if (unanswered >= patience_) {
    platform::ResetOnClose(handle_);
    side.gone = true;
    return Fail(kErrConnectionTimedOut);
  }
  look = After(patience_ - unanswered);
  return {};
}

void WaitableSocket::LookForParkedReader() {
  Side& side = sides_[kRead];
  const std::lock_guard lock(side.mutex);
  if (closed_ || side.resumer == nullptr || !side.resumer->entry.listed) return;
  TimePoint look = Now();
  if (LookAtPeer(side, look)) {
    side.looker->Reset(look - Now());
  } else {
    // The reader finds the socket failed.
    side.waiters.WakeAll();
  }
}

Status WaitableSocket::Watch(Direction direction) {
  using boost::asio::generic::datagram_protocol;
  std::lock_guard lock(mutex_);
  Loop* const here = Loop::Current();
  if (registration_ != nullptr && watches_ == 0 && here != nullptr && here != registration_->loop &&
      platform::WatchesMoveBetweenLoops()) {
    boost::system::error_code error;
    registration_->socket.release(error);
    if (!error) registration_ = nullptr;
  }
  if (registration_ == nullptr) {
    Loop& loop = Loop::Nearest();
    Registration::Socket socket(loop.reactor().get_executor());
    boost::system::error_code error;
    socket.assign(datagram_protocol(0, 0), handle_, error);
    if (error) return Fail(Error::FromSystem(error));
    socket.KnowNonBlocking();
    registration_ = std::make_unique<Registration>(Registration{std::move(socket), &loop});
  }
  const auto event =
      direction == kRead ? Registration::Socket::wait_read : Registration::Socket::wait_write;
  registration_->socket.async_wait(event, [weak = weak_from_this(), direction](auto /*aborted*/) {
    const auto self = weak.lock();
    if (self == nullptr) return;
    Side& side = self->sides_[direction];
    std::lock_guard side_lock(side.mutex);
    side.watched = false;
    side.ready = true;
    side.waiters.WakeAll();
    std::lock_guard lock(self->mutex_);
    --self->watches_;
  });
  ++watches_;
  return {};
}

void WaitableSocket::SetDeadline(Direction direction, TimePoint deadline) {
  Side& side = sides_[direction];
  std::lock_guard lock(side.mutex);
  side.deadline = deadline;
  side.waiters.WakeAll();
}

void WaitableSocket::Close(bool reset) {
  std::lock_guard read_lock(sides_[kRead].mutex);
  std::lock_guard write_lock(sides_[kWrite].mutex);
  std::lock_guard lock(mutex_);
  if (std::exchange(closed_, true)) return;
  if (reset) platform::ResetOnClose(handle_);
  if (registration_ != nullptr) {
    // The reactor closes the handle, but what the platform keeps beside it, such as the pipe that
    // a local listener serves on Windows, would stay.
    platform::ForgetSocket(handle_);
    boost::system::error_code ignored;
    registration_->socket.close(ignored);
  } else {
    platform::CloseSocket(handle_);
  }
  for (Side& side : sides_) side.waiters.WakeAll();
}

AddrPort WaitableSocket::LocalAddress() {
  std::lock_guard lock(mutex_);
  if (!local_address_.IsValid() && !closed_) local_address_ = platform::LocalAddress(handle_);
  return local_address_;
}

}  // namespace kestrune::internal
