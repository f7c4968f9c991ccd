// The construction of RFC 8439 with a chosen number of ChaCha rounds, for the reduced-round AEADs
// that no library offers. Aead is the way to use it.
#pragma once

#include "base/bytes.h"

namespace kestrune::crypto {

// One message under a key of 32 bytes and a nonce of 12 bytes, or of 24 for the extended form.
class ChaChaPoly {
 public:
  ChaChaPoly(int rounds, ByteView key, ByteView nonce);
  ~ChaChaPoly();

  // Encrypts or decrypts the whole message. `out` starts where `in` does or does not overlap it.
  void Apply(MutableBytes out, ByteView in) const;
  std::array<uint8_t, 16> Tag(ByteView aad, ByteView ciphertext) const;

 private:
  std::array<uint8_t, 64> Block(uint32_t counter) const;

  int rounds_;
  std::array<uint32_t, 16> state_;
};

// The tag of RFC 8439 under a one-time key of (at least) 32 bytes.
std::array<uint8_t, 16> Poly1305Tag(ByteView key, ByteView aad, ByteView ciphertext);

}  // namespace kestrune::crypto
