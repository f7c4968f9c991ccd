// Hybrid public key encryption (RFC 9180) in its base mode.
#pragma once

#include "core/wire/crypto/aead.h"

namespace kestrune::crypto {

inline constexpr uint16_t kHpkeKemX25519 = 0x0020;
inline constexpr uint16_t kHpkeKdfSha256 = 0x0001;
inline constexpr uint16_t kHpkeAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kHpkeAeadChaCha20Poly1305 = 0x0003;

struct HpkeSuite {
  uint16_t kem = kHpkeKemX25519;
  uint16_t kdf = kHpkeKdfSha256;
  uint16_t aead = kHpkeAeadAes128Gcm;

  // Whether Sender and Receiver can use it.
  bool IsSupported() const;
  friend bool operator==(HpkeSuite, HpkeSuite) = default;
};

// One direction: messages open in the order in which they were sealed.
class HpkeContext {
 public:
  static Result<HpkeContext> Sender(HpkeSuite suite, ByteView public_key, ByteView info);
  static Result<HpkeContext> Receiver(HpkeSuite suite, ByteView private_key,
                                      ByteView encapsulated_key, ByteView info);
  // For a KEM that the caller has run itself.
  static Result<HpkeContext> FromSharedSecret(HpkeSuite suite, ByteView secret, ByteView info);

  // What a sender passes to the receiver.
  const Bytes& encapsulated_key() const { return encapsulated_key_; }

  Bytes Seal(ByteView plain, ByteView aad);
  Result<Bytes> Open(ByteView sealed, ByteView aad);

 private:
  HpkeContext(Aead aead, Secret nonce) : aead_(std::move(aead)), base_nonce_(std::move(nonce)) {}

  Aead aead_;
  Secret base_nonce_;
  uint64_t sequence_ = 0;
  Bytes encapsulated_key_;
};

}  // namespace kestrune::crypto
