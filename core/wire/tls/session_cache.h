// Where a client keeps what servers gave it for resuming: encoded tickets, with whatever the layer
// above keeps with them (QUIC: the transport parameters that 0-RTT must respect). Any task may use
// one cache; it locks for itself and never waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrune::tls {

// A session is opaque to the cache: the connection writes and reads it. The key names what the
// session was made for: SessionKey's, and the layer above's own additions such as a version.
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

// The server name and the ALPN list, which a ticket is for.
std::string SessionKey(std::string_view server_name, const std::vector<std::string>& alpn);

}  // namespace kestrune::tls
