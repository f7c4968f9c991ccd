// The ShadowTLS client. It shakes hands, for real, with a well-known TLS site through the
// ShadowTLS server, and then stops speaking TLS: the inner protocol's bytes, already encrypted by
// their own layer, travel after it as they are (version 1), in application-data records (2), or
// in records that carry chained HMAC tags (3). In version 3 the client hides a tag in its hello's
// session id, and the server proves itself by tagging and masking the site's encrypted handshake.
#pragma once

#include <functional>

#include "core/runtime/stream.h"

namespace kestrune::shadowtls {

inline constexpr ErrorCode kErrTrafficHijacked{"shadow-tls: traffic hijacked"};

struct ShadowTLSOption {
  std::string password;
  std::string host;         // the site's name, sent and checked
  std::string fingerprint;  // a certificate pin
  std::string certificate;
  std::string private_key;
  std::string client_fingerprint;  // the browser whose hello to send
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  int version = 0;
  std::vector<std::string> alpn;
};

// What the TLS options of a stream carry. A version of 0 is 2.
struct Config {
  std::string password;
  int version = 2;
};
Result<Config> NewConfig(std::string password, int version);

// Fills the 32-byte session id of a hello, given the hello's message with that session id in it.
using SessionIdGenerator = std::function<Status(ByteView message, MutableBytes session_id)>;
// Runs a TLS client handshake over the stream; `generator` may be empty.
using HandshakeFunc =
    std::function<Status(const Context& ctx, StreamPtr conn, SessionIdGenerator generator)>;

class Client {
 public:
  static Result<Client> New(int version, std::string password, bool strict_mode,
                            HandshakeFunc handshake);

  // The context bounds the handshake. On failure the caller closes the connection.
  Result<StreamPtr> DialContextConn(const Context& ctx, StreamPtr conn) const;

 private:
  Client() = default;

  int version_ = 0;
  std::string password_;
  bool strict_mode_ = false;
  HandshakeFunc handshake_;
};

Result<StreamPtr> NewShadowTLS(const Context& ctx, StreamPtr conn, const ShadowTLSOption& option);

// The version-3 session id: 28 random bytes and the tag of the whole hello.
Status GenerateSessionId(std::string_view password, ByteView message, MutableBytes session_id);

}  // namespace kestrune::shadowtls
