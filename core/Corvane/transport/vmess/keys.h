// How VMess derives its keys and checksums.
#pragma once

#include "core/Corvane/common/uuid.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/key_stream.h"

namespace kestrune::vmess {

using Key = std::array<uint8_t, 16>;

// The first 16 bytes of a digest.
Key ToKey(ByteView digest);

Key CommandKey(const UUID& user);
// The next of a legacy account's chain of ids, which starts with the user's own.
Key NextAlterId(const Key& id);

// HMAC-SHA256 nested once for each label of the path. No label is longer than 64 bytes.
std::array<uint8_t, 32> Kdf(ByteView key, crypto::Pieces path);

uint32_t Fnv(ByteView bytes);

crypto::KeyStream Cfb(crypto::Direction direction, const Key& key, const Key& iv);

// The AES-128-GCM of a header, whose key and nonce are cut from longer digests.
Bytes SealHeader(ByteView key, ByteView nonce, ByteView plain, ByteView aad = {});
Result<Bytes> OpenHeader(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

}  // namespace kestrune::vmess
