// The state of a rendezvous service: the realms that servers have registered, with their sessions,
// the count of sessions per client address, and the connect attempts that wait for an owner's
// answer. One lock guards it all, and no operation waits while it holds it. Any task may call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/regex.h"
#include "base/value.h"
#include "core/runtime/channel.h"
#include "core/runtime/context.h"

namespace kestrune::realm {

inline constexpr Duration kSessionTtl = std::chrono::seconds(60);
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr std::string_view kDefaultRealmPattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";

struct SessionEvent {
  std::string kind;
  Value data;
};

using Answer = Channel<std::vector<std::string>>;

struct Session {
  std::string id;  // the session token
  std::string realm_id;
  std::string client_ip;
  Channel<SessionEvent> events{kEventQueue};
  // Cancelled when the session closes: whoever waits for it watches this.
  CancelSource done;

  // Under the store's lock.
  std::vector<std::string> addresses;
  TimePoint expires;
  bool closed = false;
  std::map<std::string, std::shared_ptr<Answer>> pending;
};
using SessionPtr = std::shared_ptr<Session>;

struct StoreOptions {
  std::string token;
  int64_t max_realms = 65536;  // 0 or less: no limit
  int64_t max_realms_per_ip = 4;
  std::string proxy_header;
  Regex pattern = Regex::MustCompile(kDefaultRealmPattern);
};

class Store {
 public:
  explicit Store(StoreOptions options) : options_(std::move(options)) {}

  const StoreOptions& options() const { return options_; }

  enum class Refusal { kNone, kTaken, kGlobalLimit, kIpLimit };
  struct Registered {
    Refusal refusal = Refusal::kNone;
    std::string token;
  };
  Registered Register(const std::string& realm_id, std::vector<std::string> addresses,
                      const std::string& client_ip);

  // The open, unexpired session that the token names for that realm, or null.
  SessionPtr GetSessionByToken(std::string_view token, std::string_view realm_id);
  // The open, unexpired owner of a realm, or null.
  SessionPtr GetSessionByRealm(std::string_view realm_id);
  // Ends the session: its waiters wake, its pending attempts close.
  void RemoveSession(const SessionPtr& session);
  // Renews the session and replaces its addresses when some are given; false once it has closed.
  bool Heartbeat(const SessionPtr& session, const std::vector<std::string>* addresses);
  std::vector<std::string> Addresses(const SessionPtr& session);

  // Null when the session has closed, holds too many, or has the nonce pending already.
  std::shared_ptr<Answer> RegisterPending(const SessionPtr& session, const std::string& nonce);
  bool DeliverPending(const SessionPtr& session, const std::string& nonce,
                      std::vector<std::string> addresses);
  void CancelPending(const SessionPtr& session, const std::string& nonce);
  // False when the queue is full or the session closed.
  bool SendEvent(const SessionPtr& session, SessionEvent event);

  // Removes every session whose time has passed; a heartbeat meanwhile keeps one.
  void RemoveExpired();
  size_t size();

  // 32 lower-case hexadecimal digits.
  static std::string RandToken();

 private:
  void RemoveLocked(const SessionPtr& session);

  const StoreOptions options_;
  std::mutex mutex_;
  std::map<std::string, SessionPtr, std::less<>> realms_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
  std::map<std::string, int64_t> ip_counts_;
};

}  // namespace kestrune::realm
