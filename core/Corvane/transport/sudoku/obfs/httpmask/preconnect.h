// Sockets dialled ahead of a tunnel's requests, each of which may need a connection of its own when
// the server closes every connection after its answer. A prepared socket is handed out within 4 s
// of its dial or closed; at most 64 exist, dialling or ready, in the whole process. Any task may
// call.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/runtime/stream.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/config.h"

namespace kestrune::sudoku {

// Slots for prepared sockets. Acquiring never waits.
class PreconnectLimiter {
 public:
  static constexpr size_t kProcessSlots = 64;
  // The one that every pool of the process shares.
  static PreconnectLimiter& Process();

  explicit PreconnectLimiter(size_t slots) : slots_(slots) {}
  // Frees the slot when called, at most once; null when no slot is free.
  std::function<void()> Acquire();

 private:
  std::mutex mutex_;
  const size_t slots_;
  size_t used_ = 0;
};

class PreparedConnPool : public std::enable_shared_from_this<PreparedConnPool> {
 public:
  using DialFunction = std::function<Result<StreamPtr>(const Context&)>;
  static constexpr Duration kFreshFor = 4s;

  // `limiter` must outlive every dial that the pool starts, as the process's own does.
  explicit PreparedConnPool(PreconnectLimiter& limiter = PreconnectLimiter::Process())
      : limiter_(limiter) {}
  ~PreparedConnPool();

  // Dials in the background until `target` sockets are ready or being dialled; `done` runs once
  // all of this call's dials have finished, or at once when it starts none.
  void Fill(const Context& ctx, size_t target, DialFunction dial, std::function<void()> done = {});
  // The oldest fresh socket, waiting for the dials under way; null when there is none to wait for.
  Result<StreamPtr> Take(const Context& ctx);
  // Until `count` sockets are ready. kErrClosed once `stop` ends or the pool closes.
  Status WaitReady(const Context& ctx, const Context& stop, size_t count);
  // Waits up to `tick` for a socket to leave the pool; whether one did.
  bool WaitRefill(const Context& ctx, Duration tick);
  // Closes what is ready; later fills do nothing, and dials under way discard their result.
  void Close();

 private:
  struct Prepared {
    StreamPtr conn;
    TimePoint expires;
    std::function<void()> release;
  };

  // Closes the socket if it is still waiting to be taken.
  void Expire(const StreamPtr& conn);
  void ChangedLocked();

  PreconnectLimiter& limiter_;
  std::mutex mutex_;
  Condition changed_;
  std::deque<Prepared> ready_;
  size_t pending_ = 0;
  bool refill_ = false;
  bool closed_ = false;
  // Those that watch the ready sockets go stale, which end with the pool.
  TaskGroup watchers_;
};

// The dial hooks of a tunnel client's HTTP connections: those to the tunnel's own host come from
// the pool.
class PreconnectDialer : public std::enable_shared_from_this<PreconnectDialer> {
 public:
  using RawDial = std::function<Result<StreamPtr>(const Context&, const NetAddr&)>;

  // `url_host` is the address the HTTP client asks for, `dial_addr` the one dialled in its place
  // and `server_name` the name that TLS to it asks for.
  PreconnectDialer(NetAddr url_host, NetAddr dial_addr, std::string server_name,
                   tls::ClientConfig tls, RawDial dial);

  // Fills the pool with `count` sockets within 4 s (or the caller's deadline, if earlier), even if
  // the caller gives up; the result cancels what is still dialling.
  std::function<void()> Preconnect(const Context& ctx, bool tls, size_t count);
  // Keeps `target` sockets ready until the context ends.
  void MaintainPreconnect(const Context& ctx, bool tls, size_t target);

  Result<StreamPtr> DialContext(const Context& ctx, const NetAddr& address);
  Result<StreamPtr> DialTLSContext(const Context& ctx, const NetAddr& address);
  Result<StreamPtr> DialFresh(const Context& ctx, const NetAddr& address);
  Result<StreamPtr> DialTLSFresh(const Context& ctx, const NetAddr& address);

  const std::shared_ptr<PreparedConnPool>& pool() const { return pool_; }

 private:
  PreparedConnPool::DialFunction FillDial(bool tls);
  Result<StreamPtr> FromPool(const Context& ctx, const NetAddr& address, bool tls);

  const NetAddr url_host_;
  const NetAddr dial_addr_;
  const std::string server_name_;
  const tls::ClientConfig tls_;
  const RawDial dial_;
  const std::shared_ptr<PreparedConnPool> pool_ = std::make_shared<PreparedConnPool>();
};

// Whether both directions of a tunnel have been answered by the server.
class TunnelReadiness {
 public:
  void MarkPullReady() { pull_.Set(); }
  void MarkPushReady() { push_.Set(); }
  // Fails with `cause()` when `closed` is set first, or with the context's error.
  Status Wait(const Context& ctx, Event& closed, const std::function<Error()>& cause);

 private:
  Event pull_, push_;
};

// A tunnel connection that can tell when the server answers it both ways. Layers above find it
// with FindUpstream.
class TunnelReadyConn {
 public:
  virtual Status WaitTunnelReady(const Context& ctx) = 0;

 protected:
  ~TunnelReadyConn() = default;
};

}  // namespace kestrune::sudoku
