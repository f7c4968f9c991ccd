/*
 * Comparison and erasure are left to libcrypto, whose functions for this resist early exit and
 * removal by the compiler.
 */
#include "core/wire/crypto/secret.h"

#include <openssl/crypto.h>

#include "platform/random.h"

namespace kestrune::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(MutableBytes bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Secret TakeSecret(Bytes bytes) {
  Secret secret = ToSecret(bytes);
  // Callers should move their buffer in, since only this parameter's storage is wiped.
  Wipe(bytes);
  return secret;
}

Secret RandomSecret(size_t size) {
  Secret secret(size);
  platform::FillRandom(secret);
  return secret;
}

}  // namespace kestrune::crypto
