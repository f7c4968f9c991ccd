// One TCP connection between a client and a server, which carries many sessions. Each direction
// starts with a nonce, and every sealing after it uses the next one. A session is one of the
// connection's streams; mieru has no half-close. Flow control is TCP's: reading the connection
// pauses while its sessions hold 4 MiB that their readers have not taken.
//
// The client pings through one of its sessions after five seconds of silence, and ends the
// connection with all its sessions when the server has not answered ten seconds later; the server
// answers those pings. Without a session there is nothing to ping through, and the connection lasts
// its idle time. While reading pauses, the client hears nothing and counts no silence.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_set>

#include "core/Corvane/transport/mieru/keys.h"
#include "core/wire/mux/session.h"

namespace kestrune::mieru {

inline constexpr ErrorCode kErrQuotaExhausted{"mieru: quota exhausted"};

struct User {
  std::string name;
  Key hashed_password;
};

mux::SessionPtr NewClientUnderlay(StreamPtr conn, const User& user);

// The first 16 bytes of the connections and datagrams that open sessions on a server, remembered
// for six minutes, so that a recorded opening cannot be played again. Its memory is bounded: when
// it is full of openings that are all still in their window, it refuses new ones rather than
// forget one that could then be replayed. Any task may call it.
class ReplayCache {
 public:
  static constexpr Duration kDefaultMemory = 6min;
  // Some 80 bytes each, with the set's node and bucket and the queue's entry: some 20 MiB.
  static constexpr size_t kDefaultCapacity = 1 << 18;

  explicit ReplayCache(Duration memory = kDefaultMemory, size_t capacity = kDefaultCapacity)
      : memory_(memory), capacity_(capacity) {}

  // Remembers the bytes, or fails when they were seen within the window or the cache is full.
  Status Add(ByteView head);

 private:
  using Head = std::array<uint8_t, 16>;
  struct HeadHash {
    size_t operator()(const Head& head) const;
  };

  const Duration memory_;
  const size_t capacity_;
  std::mutex mutex_;
  std::unordered_set<Head, HeadHash> seen_;
  // Oldest first: every entry is kept for the same time, so they also expire in this order.
  std::deque<std::pair<TimePoint, Head>> expiries_;
};

struct AcceptedUnderlay {
  mux::SessionPtr session;
  std::string user;
};

// Whom to try for a nonce: first those whose hint it carries, then, unless the hint is mandatory,
// the others.
std::vector<const User*> CandidateUsers(const Nonce& nonce, std::span<const User> users,
                                        bool hint_mandatory);

struct Authenticated {
  const User* user = nullptr;
  Key key;
  Nonce nonce;
};

// Finds the user whose key opens a client's first segment, given by its nonce and sealed metadata,
// which must open a session.
Result<Authenticated> Authenticate(ByteView head, std::span<const User> users, bool hint_mandatory);

// Finds the user whose key opens the connection's first segment, which must open a session: first
// among those whose hint the nonce carries, then, unless the hint is mandatory, among the others.
// The stream's read deadline bounds the wait.
Result<AcceptedUnderlay> AcceptUnderlay(StreamPtr conn, std::span<const User> users,
                                        bool hint_mandatory, ReplayCache& replays);

// What a server does with a connection that it could not authenticate: it reads on for a while,
// so that a probe learns nothing from how soon the connection ends, and then closes it.
void DrainProbe(Stream& conn);

}  // namespace kestrune::mieru
