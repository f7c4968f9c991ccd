// The AEAD construction of 2017: each direction of a stream, and each datagram, starts with a
// random salt, from which its key is derived.
#pragma once

#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/wire/crypto/aead.h"

namespace kestrune::shadowsocks {

// A chunk without payload, with which some peers end a stream.
inline constexpr ErrorCode kErrZeroChunk{"zero chunk"};

CipherPtr NewAeadCipher(crypto::AeadKind kind, crypto::Secret key);

}  // namespace kestrune::shadowsocks
