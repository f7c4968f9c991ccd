// Ciphers without authentication, for the older formats that have none. A KeyStream keeps its
// position from call to call, and is for one task at a time.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "core/wire/crypto/aes.h"

namespace kestrune::crypto {

enum class KeyStreamKind {
  kAesCtr,    // the IV is the first counter block
  kAesCfb,    // with feedback of whole blocks
  kChaCha20,  // an IV of 8 bytes, 12 (RFC 8439) or 24 (XChaCha20); blocks count from 0
  kRc4,       // no IV
};

enum class Direction { kEncrypt, kDecrypt };

class KeyStream {
 public:
  static Result<KeyStream> New(KeyStreamKind kind, Direction direction, ByteView key, ByteView iv);

  // `out` starts where `in` does or does not overlap it.
  void Apply(MutableBytes out, ByteView in);
  void Apply(MutableBytes bytes) { Apply(bytes, bytes); }

 private:
  // libcrypto keeps RC4 in a provider that is not loaded by default.
  struct Rc4 {
    explicit Rc4(ByteView key);
    uint8_t Next();

    std::array<uint8_t, 256> s;
    uint8_t i = 0;
    uint8_t j = 0;
  };

  KeyStream() = default;

  CipherContext context_;
  std::unique_ptr<Rc4> rc4_;
};

}  // namespace kestrune::crypto
