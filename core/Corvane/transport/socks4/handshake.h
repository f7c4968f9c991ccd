// The server's side of SOCKS4, and of SOCKS4a, which may name its target. Only CONNECT is served.
#pragma once

#include "core/Corvane/component/auth/auth.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::socks4 {

inline constexpr uint8_t kVersion = 4;

struct Request {
  NetAddr target;
  std::string user;
};

// The protocol has no passwords, so an authenticator admits only users whose password is empty.
Result<Request> ServerHandshake(BufferedConn& stream, const auth::Authenticator* authenticator);

}  // namespace kestrune::socks4
