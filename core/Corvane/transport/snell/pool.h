// Client connections that outlive one request: after both sides have ended a request with the empty
// frame, the connection waits here for the next one, for at most 15 seconds and only while the
// server keeps it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/Corvane/transport/snell/snell.h"

namespace kestrune::snell {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr size_t kCapacity = 10;
  static constexpr Duration kMaxIdle = std::chrono::milliseconds(15000);

  // Dials and wraps a new connection, expecting a reply.
  using Factory = std::function<Result<ConnPtr>(const Context&)>;
  static std::shared_ptr<Pool> New(Factory factory);

  // An idle connection or a new one; the caller writes its request and then calls MarkReusable.
  // A dial that this starts ends with Close, or at the caller's deadline, but is not cancelled with
  // the caller.
  Result<StreamPtr> Get(const Context& ctx);
  // Closes the idle connections and those being dialled; later calls to Get fail.
  void Close();

  size_t idle() const;

 private:
  friend class PoolConn;
  explicit Pool(Factory factory) : factory_(std::move(factory)) {}
  void Put(ConnPtr conn);

  struct Idle {
    ConnPtr conn;
    TimePoint since;
  };
  const Factory factory_;
  CancelSource cancel_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;
  bool closed_ = false;
};
using PoolPtr = std::shared_ptr<Pool>;

// Of a stream from Pool::Get: its request went out, so a clean end may give it back.
void MarkReusable(Stream& stream);

}  // namespace kestrune::snell
