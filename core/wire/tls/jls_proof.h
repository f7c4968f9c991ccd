// The proofs of a JLS handshake, by which client and server show each other that they know a user's
// name and password. Each side seals 16 bytes into the 32-byte random of its hello, under a key and
// a nonce derived from the credentials and from the rest of that hello:
//
//   auth data = the hello message (header included, no record) with its random set to zero
//   nonce     = SHA-256(user name ‖ auth data)
//   key       = SHA-256(password ‖ auth data)
//   random    = AES-256-GCM(key, nonce, 16 bytes) = 16 bytes of ciphertext ‖ 16-byte tag
//
// The functions work on message bytes, so any carrier of hellos can use them: TLS records or QUIC
// CRYPTO frames. They are pure and may be called from any task.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "core/wire/tls/protocol.h"

namespace kestrune::tls::jls {

inline constexpr size_t kSeedSize = 16;

struct Credentials {
  std::string_view user;
  std::string_view password;
};

// The auth data of a ClientHello or ServerHello message, whose type is checked.
Result<Bytes> AuthData(ByteView message, MessageType type);

// The random that proves `seed`, which must be 16 bytes.
Result<Random> SealRandom(const Credentials& credentials, ByteView auth_data, ByteView seed);
// Whether `random` is a proof for that auth data.
bool OpensRandom(const Credentials& credentials, ByteView auth_data, ByteView random);

// Both steps at once, for a hello message whose random is still to be set: fills it in place with a
// proof of fresh random bytes.
Status SealMessage(const Credentials& credentials, MutableBytes message, MessageType type);
// Whether a whole hello message carries a proof of these credentials.
bool ProvesMessage(const Credentials& credentials, ByteView message, MessageType type);

}  // namespace kestrune::tls::jls
