// The AEADs that libcrypto lacks, behind Aead: our own, and AES-GCM-SIV from libgcrypt. Each works
// on one whole message, from where its text lies to where the caller wants the result.
#pragma once

#include <memory>
#include <span>

#include "base/bytes.h"

namespace kestrune::crypto {

class AeadCore {
 public:
  virtual ~AeadCore() = default;

  // Encrypts the pieces of `plain`, one after another, into `out`, which is as long as they are
  // together, and writes the 16-byte tag. Each piece lies either where its ciphertext goes or
  // outside `out`.
  virtual void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain,
                       MutableBytes out, MutableBytes tag) = 0;
  // Decrypts `sealed` into `out`, which is as long and either is `sealed` or lies apart from it.
  // The tag is checked against the ciphertext as it was read from `sealed`, never as it stands in
  // `out`. On false what `out` holds is no plaintext; the caller wipes it.
  virtual bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
                       MutableBytes out) = 0;
};
using AeadCorePtr = std::unique_ptr<AeadCore>;

// A 128-bit block cipher under one key.
class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  virtual void Encrypt(MutableBytes block) = 0;
};

// LEA with a key of 16, 24 or 32 bytes.
std::unique_ptr<BlockCipher> NewLea(ByteView key);
// GCM over the cipher, with a nonce of 12 bytes.
AeadCorePtr NewGcm(std::unique_ptr<BlockCipher> cipher);

// Ascon-128 (64-bit rate) or Ascon-128a (128-bit rate), version 1.2: a key and a nonce of 16 bytes.
AeadCorePtr NewAscon(bool wide_rate, ByteView key);

// AES-GCM-SIV: a key of 16 or 32 bytes and a nonce of 12.
AeadCorePtr NewGcmSiv(ByteView key);

// Rabbit with Poly1305: a key of 16 bytes and a nonce of 8.
AeadCorePtr NewRabbitPoly1305(ByteView key);
// Rabbit's key stream from its start, under an IV of 8 bytes or none.
void RabbitKeyStream(ByteView key, ByteView iv, MutableBytes out);

bool HasAesInstructions();
// Whether the processor has AES and carry-less multiplication instructions at 256 bits (VAES,
// VPCLMULQDQ) and AVX2.
bool HasWideAesInstructions();
// AES-GCM with a key of 16 or 32 bytes and a nonce of 12, on the processor's AES instructions; for
// a processor that has them (HasAesInstructions) and none that lacks SSE4.1. It runs two blocks an
// instruction where `wide`, for a processor with HasWideAesInstructions. Null for another key.
AeadCorePtr NewHardwareAesGcm(ByteView key, bool wide = HasWideAesInstructions());
// The AES block cipher on those instructions, for the same processors and keys.
std::unique_ptr<BlockCipher> NewHardwareAes(ByteView key);
// Whether NewHardwareAesGcm and NewHardwareAes may be called.
bool HasAesGcmInstructions();
// AEGIS-128L (`wide`, a key and a nonce of 16 bytes) or AEGIS-256 (32 bytes each), with a 16-byte
// tag, on the processor's AES instructions or on a slower constant-time round of our own.
AeadCorePtr NewAegis(bool wide, ByteView key, bool hardware = HasAesInstructions());

}  // namespace kestrune::crypto
