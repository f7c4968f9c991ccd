// Ephemeral key exchange over X25519, the NIST curves and X25519MLKEM768.
#pragma once

#include <memory>
#include <optional>

#include "core/wire/crypto/mlkem.h"
#include "core/wire/tls/protocol.h"

struct evp_pkey_st;

namespace kestrune::tls {

// In our order of preference.
inline constexpr uint16_t kSupportedGroups[] = {group::kX25519MlKem768, group::kX25519,
                                                group::kP256, group::kP384, group::kP521};

// The opening side's half of an exchange.
class KeyShare {
 public:
  // A group that has an X25519 part takes the given private key for it, if there is one.
  static Result<KeyShare> Generate(uint16_t group, ByteView x25519_key = {});

  uint16_t group() const { return group_; }
  const Bytes& public_key() const { return public_key_; }
  // Empty for a NIST curve.
  ByteView x25519_key() const { return x25519_key_; }

  Result<crypto::Secret> Agree(ByteView answer) const;

 private:
  explicit KeyShare(uint16_t group) : group_(group) {}

  uint16_t group_;
  Bytes public_key_;
  crypto::Secret x25519_key_;
  std::optional<crypto::MlKemKey> mlkem_key_;
  std::shared_ptr<evp_pkey_st> curve_key_;
};

// The other half: what to send back, and the shared secret.
Result<crypto::Encapsulation> AnswerKeyShare(uint16_t group, ByteView share);

}  // namespace kestrune::tls
