// What seals each datagram: a keyless checksum that also scrambles, or AES-128-GCM keyed from a
// seed. One Authenticator is for one task at a time; Security makes them.
#pragma once

#include <optional>

#include "core/Corvane/transport/mkcp/config.h"
#include "core/wire/crypto/aead.h"

namespace kestrune::mkcp {

inline constexpr ErrorCode kErrInvalidAuth{"mkcp: invalid auth"};

class Authenticator {
 public:
  // The seed's, or the checksum when it is empty.
  static Result<Authenticator> New(const Config& config);

  size_t nonce_size() const { return aead_ ? 12 : 0; }
  size_t overhead() const { return aead_ ? crypto::Aead::kTagSize : 6; }
  // `out` holds nonce_size() + overhead() + plain.size() bytes; the nonce is drawn here.
  void Seal(MutableBytes out, ByteView plain);
  // The plaintext, opened in place.
  Result<MutableBytes> Open(MutableBytes sealed);

 private:
  explicit Authenticator(std::optional<crypto::Aead> aead) : aead_(std::move(aead)) {}

  std::optional<crypto::Aead> aead_;
};

}  // namespace kestrune::mkcp
