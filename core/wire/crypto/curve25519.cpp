/*
 * Wraps libsodium's X25519 and Ed25519 with checks of the sizes, which the library cannot make on
 * bare pointers. Each path passes through InitSodium before its first library call. Ed25519 keys
 * are kept as 32-byte seeds and expanded anew for each use.
 */
#include "core/wire/crypto/curve25519.h"

#include <sodium.h>

#include "core/wire/crypto/openssl.h"

namespace kestrune::crypto {
namespace {

// Lets libsodium choose the code for this processor.
void InitSodium() {
  // The static runs the set-up once, even with several threads. sodium_init gives 1 if it was done
  // already, hence `>= 0`.
  static const bool ready = sodium_init() >= 0;
  Must(ready);
}

// libsodium signs with 64 bytes, the seed followed by the public key, so both are derived from the
// seed here.
struct Ed25519Pair {
  explicit Ed25519Pair(ByteView seed) : expanded(crypto_sign_SECRETKEYBYTES) {
    InitSodium();
    Must(seed.size() == kCurve25519KeySize);
    crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
  }

  Curve25519PublicKey public_key;
  Secret expanded;
};

}  // namespace

Curve25519PublicKey X25519PublicKey(ByteView private_key) {
  InitSodium();
  Curve25519PublicKey public_key;
  Must(private_key.size() == kCurve25519KeySize &&
       crypto_scalarmult_base(public_key.data(), private_key.data()) == 0);
  return public_key;
}

Result<Secret> X25519(ByteView private_key, ByteView peer_public_key) {
  InitSodium();
  if (private_key.size() != kCurve25519KeySize || peer_public_key.size() != kCurve25519KeySize) {
    return Fail("invalid X25519 key size");
  }
  Secret shared(kCurve25519KeySize);
  // The call fails when the result would be all zeros, as a point of low order makes it.
  if (crypto_scalarmult(shared.data(), private_key.data(), peer_public_key.data()) != 0) {
    return Fail("bad X25519 input: low order point");
  }
  return shared;
}

Curve25519PublicKey Ed25519PublicKey(ByteView private_key) {
  return Ed25519Pair(private_key).public_key;
}

Ed25519Signature Ed25519Sign(ByteView private_key, ByteView message) {
  Ed25519Signature signature;
  // The temporary pair lives until the whole statement ends, so its key outlasts the call.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       Ed25519Pair(private_key).expanded.data());
  return signature;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  InitSodium();
  // The sizes come first, as the library reads 32 and 64 bytes whatever the views hold.
  return public_key.size() == kCurve25519KeySize && signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace kestrune::crypto
