// Authenticated encryption. An Aead is keyed once and then used for many messages, without
// allocating. It is for one task at a time: give each direction of a stream its own.
#pragma once

#include "base/bytes.h"
#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/aes.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::crypto {

inline constexpr ErrorCode kErrAuthentication{"cipher: message authentication failed"};

// The AES and LEA kinds take a key of 16, 24 or 32 bytes, AES-GCM-SIV one of 16 or 32, AEGIS-128L,
// Rabbit and the Ascon kinds one of 16, the others one of 32.
enum class AeadKind {
  kAesGcm,
  kAesCcm,
  kChaCha20Poly1305,
  kXChaCha20Poly1305,
  kChaCha8Poly1305,
  kXChaCha8Poly1305,
  kAscon128,
  kAscon128a,
  kAegis128L,
  kAegis256,
  kAesGcmSiv,
  kLeaGcm,
  kRabbitPoly1305,
};

class Aead {
 public:
  static constexpr size_t kTagSize = 16;

  static Result<Aead> New(AeadKind kind, ByteView key);

  static constexpr size_t kMaxNonceSize = 32;

  size_t nonce_size() const;

  // Writes the ciphertext and then the tag, plain.size() + kTagSize bytes in all, and gives that
  // count. `out` either starts where `plain` does or does not overlap it; any other overlap is a
  // programming fault, and throws.
  size_t Seal(MutableBytes out, ByteView nonce, ByteView plain, ByteView aad = {});
  // The same for a plaintext in pieces, which are read where they lie. Each piece is either
  // already where its ciphertext goes, or outside what is written.
  size_t SealPieces(MutableBytes out, ByteView nonce, Pieces plain, ByteView aad = {}) {
    return SealPieces(out, nonce, std::span(plain.begin(), plain.size()), aad);
  }
  size_t SealPieces(MutableBytes out, ByteView nonce, std::span<const ByteView> plain,
                    ByteView aad = {});
  // Writes the plaintext, sealed.size() - kTagSize bytes, and gives that part of `out`, which
  // either starts where `sealed` does or does not overlap it (as for Seal). On failure it holds no
  // plaintext.
  Result<MutableBytes> Open(MutableBytes out, ByteView nonce, ByteView sealed, ByteView aad = {});

  Bytes SealCopy(ByteView nonce, ByteView plain, ByteView aad = {});
  Result<Bytes> OpenCopy(ByteView nonce, ByteView sealed, ByteView aad = {});

 private:
  explicit Aead(AeadKind kind) : kind_(kind) {}
  bool HasEightRounds() const {
    return kind_ == AeadKind::kChaCha8Poly1305 || kind_ == AeadKind::kXChaCha8Poly1305;
  }
  void Begin(bool encrypt, ByteView nonce, size_t size, ByteView aad, const uint8_t* tag);

  AeadKind kind_;
  CipherContext context_;
  Secret key_;        // only for the kinds that need it again at every message
  AeadCorePtr core_;  // for the kinds that we write ourselves
  // For XChaCha20-Poly1305: the start of the nonce whose subkey keys `context_`, once it has one.
  std::array<uint8_t, 16> subkey_nonce_{};
  bool subkey_nonce_known_ = false;
};

// The nonce of a numbered message, as TLS and HPKE make it: the number XORed into the base's end.
inline std::array<uint8_t, 12> SequenceNonce(ByteView base, uint64_t sequence) {
  std::array<uint8_t, 12> nonce{};
  StoreBigEndian<uint64_t>(MutableBytes(nonce).last<8>(), sequence);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] ^= base[i];
  return nonce;
}

}  // namespace kestrune::crypto
