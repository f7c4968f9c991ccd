// The AEADs that libcrypto lacks, behind Aead: our own, and AES-GCM-SIV from libgcrypt. Each works
// on one whole message in place.
#pragma once

#include <memory>

#include "base/bytes.h"

namespace kestrune::crypto {

class AeadCore {
 public:
  virtual ~AeadCore() = default;

  // Encrypts `text` in place and writes the 16-byte tag.
  virtual void Encrypt(ByteView nonce, ByteView aad, MutableBytes text, MutableBytes tag) = 0;
  // Decrypts `text` in place. On false what it holds is no plaintext; the caller wipes it.
  virtual bool Decrypt(ByteView nonce, ByteView aad, MutableBytes text, ByteView tag) = 0;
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
// AES-GCM with a key of 16 or 32 bytes and a nonce of 12, on the processor's AES instructions; for
// a processor that has them (HasAesInstructions) and none that lacks SSE4.1. Null for another key.
AeadCorePtr NewHardwareAesGcm(ByteView key);
// The AES block cipher on those instructions, for the same processors and keys.
std::unique_ptr<BlockCipher> NewHardwareAes(ByteView key);
// Whether NewHardwareAesGcm and NewHardwareAes may be called.
bool HasAesGcmInstructions();
// AEGIS-128L (`wide`, a key and a nonce of 16 bytes) or AEGIS-256 (32 bytes each), with a 16-byte
// tag, on the processor's AES instructions or on a slower constant-time round of our own.
AeadCorePtr NewAegis(bool wide, ByteView key, bool hardware = HasAesInstructions());

}  // namespace kestrune::crypto
