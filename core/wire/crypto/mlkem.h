// ML-KEM-768 (FIPS 203). No branch, index or division depends on a secret.
#pragma once

#include "base/bytes.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {

inline constexpr size_t kMlKemSeedSize = 64;
inline constexpr size_t kMlKemEncapsulationKeySize = 1184;
inline constexpr size_t kMlKemCiphertextSize = 1088;

class MlKemKey {
 public:
  static MlKemKey Generate();
  // The seed is d followed by z.
  static Result<MlKemKey> FromSeed(ByteView seed);

  const Bytes& encapsulation_key() const { return encapsulation_key_; }

  // Fails only for a wrong size. A forged ciphertext gives a secret that its sender doesn't know.
  Result<Secret> Decapsulate(ByteView ciphertext) const;

 private:
  MlKemKey() = default;

  Bytes encapsulation_key_;
  Secret secret_vector_;  // encoded
  Secret rejection_seed_;
};

struct Encapsulation {
  Bytes ciphertext;
  Secret secret;
};

// Fails for a key of the wrong size or with a coefficient out of range.
Result<Encapsulation> MlKemEncapsulate(ByteView encapsulation_key);
// With the 32 random bytes given, for known-answer tests.
Result<Encapsulation> MlKemEncapsulate(ByteView encapsulation_key, ByteView random);

}  // namespace kestrune::crypto
