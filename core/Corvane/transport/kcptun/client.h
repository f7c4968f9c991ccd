// The client end of kcptun: a few KCP sessions, used in turn, each carrying one multiplexer, and
// one multiplexed stream for each connection that it is asked for. With `autoexpire` a session
// is replaced once it is that old, and closed `scavengettl` seconds later.
//
// Any task may open streams at once. Close ends the opens under way, closes every session, and is
// final.
#pragma once

#include "core/Corvane/transport/kcptun/config.h"
#include "core/runtime/channel.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::kcptun {

struct Dialed {
  PacketStreamPtr socket;
  NetAddr server;
};
// Gives a socket for a new session and the server's address.
using DialFn = std::function<Result<Dialed>(const Context&)>;

class Client {
 public:
  // Fails for a `conn` outside 1 to 65535.
  static Result<std::shared_ptr<Client>> New(Config config);

  Result<StreamPtr> OpenStream(const Context& ctx, const DialFn& dial);
  void Close();

  const Config& config() const { return config_; }

  struct PassKey {};
  Client(PassKey, Config config);

 private:
  struct TimedSession {
    mux::SessionPtr session;
    NetAddr local;
    TimePoint expiry{};
  };

  Result<mux::SessionPtr> CreateConn(const Context& ctx, const DialFn& dial, NetAddr& local);
  void Scavenge(std::shared_ptr<Channel<TimedSession>> queue);

  Config config_;
  kcp::Carriage carriage_;
  Mutex conn_mutex_;
  std::vector<TimedSession> muxes_;  // conn_mutex_
  uint16_t rr_ = 0;                  // conn_mutex_
  bool started_ = false;             // conn_mutex_
  bool closed_ = false;              // conn_mutex_
  std::shared_ptr<Channel<TimedSession>> scavenger_queue_;
  std::mutex list_mutex_;
  std::vector<TimedSession> scavenging_;  // list_mutex_
  TaskGroup tasks_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace kestrune::kcptun
