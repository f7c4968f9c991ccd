// The client side of AnyTLS: connections to one server, each opened by a digest of the password
// and then carrying one session, and the pool that lends a session to one stream at a time and
// keeps the idle ones for reuse.
//
// Any task may call a Client or a SessionClient. Close ends every session, and later calls fail.
#pragma once

#include <functional>
#include <map>

#include "core/Corvane/transport/anytls/session.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/task_group.h"

namespace kestrune::anytls {

// A new connection to the server, ready for a session.
using DialOutFunc = std::function<Result<StreamPtr>(const Context&)>;

struct PoolOptions {
  // Either at 5 seconds or less counts as 30.
  Duration idle_session_check_interval{};
  Duration idle_session_timeout{};
  // How many of the newest idle sessions outlast the time-out.
  int min_idle_session = 0;
  // Every stream then has a session of its own, closed with it.
  bool disable_reuse = false;
};

class SessionClient : public std::enable_shared_from_this<SessionClient> {
 public:
  static std::shared_ptr<SessionClient> New(DialOutFunc dial, PaddingHolderPtr padding,
                                            PoolOptions options);
  ~SessionClient();

  // On the newest idle session, or on a new one, which `reuse` false asks for. Fails with
  // kErrClosedPipe after Close.
  Result<AnyStreamPtr> CreateStream(const Context& ctx, bool reuse = true);
  void Close();

  // Closes the idle sessions that became idle before `expiry`, but for the newest
  // `min_idle_session` of all idle sessions, whose clock starts again.
  void CleanUpIdle(TimePoint expiry);
  size_t CountIdle() const;

 private:
  SessionClient(DialOutFunc dial, PaddingHolderPtr padding, PoolOptions options);

  Result<SessionPtr> CreateSession(const Context& ctx);
  SessionPtr TakeIdle();
  void GiveBack(const SessionPtr& session);
  void StartCleanUp();

  const DialOutFunc dial_;
  const PaddingHolderPtr padding_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  bool clean_up_started_ = false;
  uint64_t session_counter_ = 0;
  // By the complement of the sequence number, so that the newest comes first.
  std::map<uint64_t, SessionPtr> idle_;
  std::map<uint64_t, SessionPtr> sessions_;
  TaskGroup tasks_;
};

class Client {
 public:
  // `dial` reaches the server through TLS, or what stands in for it.
  Client(std::string_view password, DialOutFunc dial, PoolOptions options);
  ~Client();

  // A stream that has sent the destination, in its SOCKS form. The session client's failures come
  // back as they are. One on an idle session that the server ended unanswered, as a server that
  // closes ends those, goes once more on a new session.
  Result<StreamPtr> CreateProxy(const Context& ctx, const NetAddr& destination);
  void Close();

  const PaddingHolderPtr& padding() const { return padding_; }

 private:
  Result<StreamPtr> DialOut(const Context& ctx) const;
  static Result<AnyStreamPtr> OpenProxy(SessionClient& sessions, const Context& ctx,
                                        const socks5::Addr& address, bool reuse);

  const std::array<uint8_t, 32> password_sha256_;
  const DialOutFunc dial_;
  const PaddingHolderPtr padding_ = std::make_shared<PaddingHolder>();
  std::shared_ptr<SessionClient> sessions_;
};

// What opens each connection: the password's SHA-256, a 2-byte length, and that many zero bytes
// as the opening entry of the scheme asks.
Bytes OpeningBlock(const std::array<uint8_t, 32>& password_sha256, const PaddingFactory& scheme);

}  // namespace kestrune::anytls
