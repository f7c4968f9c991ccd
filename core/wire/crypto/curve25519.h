// X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032). A private key of either kind
// is any 32 random bytes. Where a size is not checked with a Result, a wrong one throws.
#pragma once

#include <array>

#include "base/bytes.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {

inline constexpr size_t kCurve25519KeySize = 32;
using Curve25519PublicKey = std::array<uint8_t, kCurve25519KeySize>;
using Ed25519Signature = std::array<uint8_t, 64>;

Curve25519PublicKey X25519PublicKey(ByteView private_key);
// The shared secret. Fails for a key of the wrong size and for a peer's point of low order.
Result<Secret> X25519(ByteView private_key, ByteView peer_public_key);

Curve25519PublicKey Ed25519PublicKey(ByteView private_key);
Ed25519Signature Ed25519Sign(ByteView private_key, ByteView message);
// False also for a key or a signature of the wrong size.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace kestrune::crypto
