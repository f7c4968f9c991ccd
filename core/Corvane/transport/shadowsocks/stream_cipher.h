// The oldest construction: a random IV, then the payload under a key stream. Nothing is
// authenticated, so damaged bytes read as other bytes.
#pragma once

#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/wire/crypto/key_stream.h"

namespace kestrune::shadowsocks {

// RC4 has no IV of its own: it is keyed with the MD5 of key and IV.
CipherPtr NewStreamCipher(crypto::KeyStreamKind kind, crypto::Secret key, size_t iv_size);

}  // namespace kestrune::shadowsocks
