// Where a client keeps what servers gave it for resuming: tickets, with the transport parameters
// and the version that 0-RTT must respect. Any task may use one cache; it locks for itself and
// never waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace kestrune::quic {

// A session is opaque to the cache: the connection writes and reads it. The key names the server,
// the ALPN and the version that it was made for.
class SessionCache {
 public:
  virtual ~SessionCache() = default;
  // Takes the session out: each is used once.
  virtual std::optional<Bytes> Take(const std::string& key) = 0;
  virtual void Put(const std::string& key, Bytes state) = 0;
};

// Keeps the latest few sessions for each key, and at most `capacity` keys, the least used going
// first.
std::shared_ptr<SessionCache> NewSessionCache(size_t capacity = 64);

}  // namespace kestrune::quic
