// What the clients of both versions do alike: keep one QUIC connection at a time, dialled on first
// use and again once it is over; count the streams and associations open on it, each given back
// 5 s after its close; and drop a connection that failed. Counts and associations belong to their
// own connection, so that a new one is not disturbed by what ends on an old one.
#pragma once

#include <atomic>
#include <deque>
#include <unordered_map>

#include "core/Corvane/common/net/packet_inbox.h"
#include "core/Corvane/transport/tuic/types.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"

namespace kestrune::tuic {

// What an association of a client reads: the commands that carry its packets, as they came.
using PacketInboxPtr = std::shared_ptr<PacketInbox>;

// One QUIC connection of a client. Its loops hold it weakly and end with the connection.
class Session {
 public:
  explicit Session(quic::ConnectionPtr connection) : connection(std::move(connection)) {}
  ~Session() { CloseInboxes(); }

  const quic::ConnectionPtr connection;
  std::atomic<int64_t> open_streams = 0;

  // Files the inbox under the first id that `draw` gives and no association of this connection
  // has; `draw` gives one of `ids` ids. Fails with kErrNoAssociationId when every one is taken.
  Result<uint32_t> AddInbox(PacketInboxPtr inbox, uint64_t ids,
                            const std::function<uint32_t()>& draw);
  void RemoveInbox(uint32_t id);
  // Whether an association took the packet; a full or unknown one drops it.
  bool Deliver(uint32_t id, ByteView packet);
  void CloseInboxes();

  // The connection's receive loops.
  TaskGroup tasks;

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, PacketInboxPtr> inboxes_;
};
using SessionPtr = std::shared_ptr<Session>;

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  struct Settings {
    DialFunc dial;
    int64_t max_open_streams = 0;
    bool udp = false;
    std::string name;  // "TuicV5": for the log
    // Starts a new connection's authentication and receive loops.
    std::function<void(const SessionPtr&)> start;
  };
  static std::shared_ptr<ClientCore> New(Settings settings);
  ~ClientCore();

  bool udp() const { return settings_.udp; }

  // The current connection, dialled now if there is none or it is over.
  Result<SessionPtr> Get(const Context& ctx);
  // Counts a stream or an association, or fails with kErrTooManyOpenStreams: at most one less than
  // `max_open_streams` are counted at once, and never fewer than one.
  Status Take(Session& session);
  // At once, for what never came to be.
  void GiveBack(const SessionPtr& session);
  // 5 s from now.
  void GiveBackLater(const SessionPtr& session);
  // A failure at which the connection turns out to be over drops it.
  void Check(const SessionPtr& session, const Status& status);
  template <typename T>
  void Check(const SessionPtr& session, const Result<T>& result) {
    if (!result) Check(session, Status(Fail(result.error())));
  }
  // Closes the connection with kCodeClientClosed and the reason, and ends its associations.
  void ForceClose(const SessionPtr& session, std::string_view reason);

  void Close();
  int64_t OpenStreams() const;
  TimePoint LastVisited() const { return last_visited_.load(); }
  void SetLastVisited(TimePoint when) { last_visited_ = when; }

 private:
  explicit ClientCore(Settings settings) : settings_(std::move(settings)) {}
  void ForceCloseLocked(SessionPtr session, std::string_view reason);  // may be current_ itself
  void SetCurrent(SessionPtr session);
  void ReturnDue();

  const Settings settings_;
  Mutex conn_mutex_;    // held while dialling, so that concurrent first calls share one dial
  SessionPtr current_;  // changed under both locks
  mutable std::mutex current_lock_;
  std::atomic<bool> closed_ = false;
  std::atomic<TimePoint> last_visited_{};

  std::mutex returns_mutex_;
  std::deque<std::pair<TimePoint, SessionPtr>> returns_;
  std::unique_ptr<Timer> returns_timer_;
};
using ClientCorePtr = std::shared_ptr<ClientCore>;

inline constexpr std::string_view kReasonClientClosed = "tuic: client closed";
inline constexpr ErrorCode kErrNoAssociationId{"tuic: every association id is taken"};

}  // namespace kestrune::tuic
