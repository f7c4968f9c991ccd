// JLS inside the TLS handshake that QUIC carries: each end seals a proof of a user's credentials
// into the random of its hello. A client knows the server by the proof in its ServerHello; a
// server knows its client by the proof in the ClientHello, and refuses the handshake of anyone
// else.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/wire/tls/config.h"

namespace kestrune::shadowquic {

inline constexpr ErrorCode kErrJlsAuthenticationFailed{"tls: jls authentication failed"};

struct JlsUser {
  std::string username;
  std::string password;
};

// Whether the server of one handshake proved itself. A handshake that the server asked to retry
// carries no proof.
class JlsVerdict {
 public:
  bool authenticated() const { return authenticated_; }

 private:
  friend tls::ClientConfig WithClientJls(tls::ClientConfig config, const JlsUser& user,
                                         std::shared_ptr<JlsVerdict> verdict);
  std::atomic<bool> retried_ = false;
  std::atomic<bool> authenticated_ = false;
};

// The server's certificate is then not checked when it proved itself, and checked as usual when
// it did not.
tls::ClientConfig WithClientJls(tls::ClientConfig config, const JlsUser& user,
                                std::shared_ptr<JlsVerdict> verdict);
// The users of the proofs that the server takes; the connection's state names the one it was.
tls::ServerConfig WithServerJls(tls::ServerConfig config, std::vector<JlsUser> users);

}  // namespace kestrune::shadowquic
