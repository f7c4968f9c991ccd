// The SOCKS5 negotiation (RFC 1928) with its password login (RFC 1929). Neither side sets deadlines
// or closes the stream, and neither reads past the handshake.
#pragma once

#include <functional>

#include "core/Corvane/component/auth/auth.h"
#include "core/Corvane/transport/socks5/addr.h"

namespace kestrune::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr ErrorCode kErrAuth{"auth failed"};

enum class Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };

struct Request {
  Command command = Command::kConnect;
  NetAddr target;
  std::string user;
};

// Without an authenticator anyone is served. Success is reported at once, before anything has been
// dialled, with the stream's own local address; `admit` sees the request just before that, and one
// that it turns down is answered as a command that is not supported.
Result<Request> ServerHandshake(Stream& stream, const auth::Authenticator* authenticator,
                                const std::function<bool(const Request&)>& admit = {});

// Gives the address that the server bound. `login` may be null.
Result<NetAddr> ClientHandshake(Stream& stream, const NetAddr& target, Command command,
                                const auth::AuthUser* login);

}  // namespace kestrune::socks5
