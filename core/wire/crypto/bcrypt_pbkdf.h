// bcrypt_pbkdf, the key derivation of encrypted OpenSSH key files: PBKDF2's shape, with bcrypt's
// expensive Blowfish key schedule over SHA-512 digests as its round function, and the output's
// bytes spread across the rounds' blocks so that no part of the key is cheaper to find.
//
// Its time grows with `rounds` and with the key's size in 32-byte blocks, some 4 ms a round for
// each block: a key file at OpenSSH's 16 rounds takes about 150 ms, all of it on the calling
// thread. Any thread may call it.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace kestrune::crypto {

// Fills `key`, of 1 to 1024 bytes. The password and the salt are not empty, and rounds is at
// least 1.
Status BcryptPbkdf(std::string_view password, ByteView salt, uint32_t rounds, MutableBytes key);

}  // namespace kestrune::crypto
