// How REALITY's two ends prove themselves inside an ordinary TLS 1.3 handshake: the client by a
// token sealed into its session id, the server by a mark in place of its certificate's signature.
#pragma once

#include <optional>

#include "core/Corvane/component/tls/reality.h"
#include "core/wire/tls/hello.h"

namespace kestrune::tls {

struct RealityToken {
  uint32_t unix_time = 0;
  RealityShortId short_id{};
};

// The key that both ends derive for one hello.
class RealityAuth {
 public:
  // One end's X25519 private key with the other's public key.
  static Result<RealityAuth> Agree(ByteView private_key, ByteView public_key,
                                   const ClientHello& hello);
  // The client's key in a hello: the plain X25519 share, else the end of the hybrid one.
  static Bytes ClientKey(const ClientHello& hello);

  void Seal(const RealityToken& token, ClientHello& hello) const;
  std::optional<RealityToken> Open(const ClientHello& hello) const;

  Certificate MakeCertificate(ByteView ed25519_key) const;
  // The mark binds only the certificate's key; the handshake's signature binds that to the rest.
  bool IsMarked(const Certificate& certificate) const;

 private:
  explicit RealityAuth(crypto::Secret key) : key_(std::move(key)) {}
  Bytes Mark(ByteView ed25519_key) const;

  crypto::Secret key_;
};

}  // namespace kestrune::tls
