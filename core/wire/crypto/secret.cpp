#include "core/wire/crypto/secret.h"

#include <openssl/crypto.h>

namespace kestrune::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(MutableBytes bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace kestrune::crypto
