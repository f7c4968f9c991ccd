/*
 * Sets up HPKE contexts and seals or opens messages in sequence. Sender makes a fresh key pair,
 * Receiver uses its own key, and both reach the same X25519 secret, which X25519KemSecret binds to
 * the two public keys. FromSharedSecret turns that into an AEAD key and a base nonce, and from
 * then on each message takes its nonce from the base and a running number.
 */
#include "core/wire/crypto/hpke.h"

#include "core/wire/crypto/curve25519.h"

namespace kestrune::crypto {
namespace {

// Both are numbered from 1.
constexpr Hash kKdfs[] = {Hash::kSha256, Hash::kSha384, Hash::kSha512};
// The cipher with its key size in bytes, at the suite's number less one: 2 selects AES-GCM with 32
// bytes.
constexpr std::pair<AeadKind, size_t> kAeads[] = {
    {AeadKind::kAesGcm, 16}, {AeadKind::kAesGcm, 32}, {AeadKind::kChaCha20Poly1305, 32}};

// Rejects 0 too, which would otherwise index before the tables. The KEM is left out, since
// FromSharedSecret accepts a secret from another one.
bool HasKnownCiphers(HpkeSuite suite) {
  return suite.kdf >= 1 && suite.kdf <= std::size(kKdfs) && suite.aead >= 1 &&
         suite.aead <= std::size(kAeads);
}

struct LabeledKdf {
  Secret Extract(ByteView salt, std::string_view label, ByteView input) const {
    return TakeSecret(Hmac(hash, salt, {AsBytes("HPKE-v1"), suite_id, AsBytes(label), input}));
  }
  // The size goes in front of the label, so outputs of different lengths are unrelated rather than
  // one being the start of the other.
  Secret Expand(ByteView key, std::string_view label, ByteView info, uint16_t size) const {
    ByteWriter labeled;
    labeled.U16(size).Put("HPKE-v1").Put(suite_id).Put(label).Put(info);
    return HkdfExpand(hash, key, labeled.view(), size);
  }

  Hash hash;
  Bytes suite_id;
};

Secret X25519KemSecret(ByteView agreed, ByteView encapsulated_key, ByteView receiver_key) {
  // The KEM has its own suite id and stays with SHA-256, even where the suite's KDF is SHA-384 or
  // SHA-512.
  const LabeledKdf kdf{Hash::kSha256, ByteWriter().Put("KEM").U16(kHpkeKemX25519).Take()};
  return kdf.Expand(kdf.Extract({}, "eae_prk", agreed), "shared_secret",
                    ByteWriter().Put(encapsulated_key).Put(receiver_key).view(), 32);
}

}  // namespace

bool HpkeSuite::IsSupported() const { return kem == kHpkeKemX25519 && HasKnownCiphers(*this); }

Result<HpkeContext> HpkeContext::Sender(HpkeSuite suite, ByteView public_key, ByteView info) {
  if (!suite.IsSupported()) return Fail("hpke: unsupported suite");
  const Secret ephemeral = RandomSecret(kCurve25519KeySize);
  const Secret agreed = TRY(X25519(ephemeral, public_key));
  const Curve25519PublicKey encapsulated = X25519PublicKey(ephemeral);
  auto context = FromSharedSecret(suite, X25519KemSecret(agreed, encapsulated, public_key), info);
  if (context) context->encapsulated_key_ = ToBytes(encapsulated);
  return context;
}

Result<HpkeContext> HpkeContext::Receiver(HpkeSuite suite, ByteView private_key,
                                          ByteView encapsulated_key, ByteView info) {
  if (!suite.IsSupported()) return Fail("hpke: unsupported suite");
  const Secret agreed = TRY(X25519(private_key, encapsulated_key));
  // The public key is computed again from the private one, since the sender hashed it after the
  // encapsulated key and the secrets would differ without it.
  return FromSharedSecret(
      suite, X25519KemSecret(agreed, encapsulated_key, X25519PublicKey(private_key)), info);
}

Result<HpkeContext> HpkeContext::FromSharedSecret(HpkeSuite suite, ByteView secret, ByteView info) {
  if (!HasKnownCiphers(suite)) return Fail("hpke: unsupported suite");
  const LabeledKdf kdf{
      kKdfs[suite.kdf - 1],
      ByteWriter().Put("HPKE").U16(suite.kem).U16(suite.kdf).U16(suite.aead).Take()};
  ByteWriter context;
  // The byte 0 is the base mode, which has no pre-shared key; its id is therefore hashed as empty.
  // With SHA-256 the context is 1 + 32 + 32 = 65 bytes.
  context.U8(0).Put(kdf.Extract({}, "psk_id_hash", {})).Put(kdf.Extract({}, "info_hash", info));
  // The shared secret goes in as the salt, and the input, where a pre-shared key would be, is
  // empty.
  const Secret root = kdf.Extract(secret, "secret", {});
  const auto [kind, key_size] = kAeads[suite.aead - 1];
  Aead aead = TRY(Aead::New(kind, kdf.Expand(root, "key", context.view(), key_size)));
  return HpkeContext(std::move(aead), kdf.Expand(root, "base_nonce", context.view(), 12));
}

Bytes HpkeContext::Seal(ByteView plain, ByteView aad) {
  return aead_.SealCopy(SequenceNonce(base_nonce_, sequence_++), plain, aad);
}

Result<Bytes> HpkeContext::Open(ByteView sealed, ByteView aad) {
  auto plain = aead_.OpenCopy(SequenceNonce(base_nonce_, sequence_), sealed, aad);
  // A message that fails to open leaves the number as it was, so the one that was due can still be
  // opened.
  if (plain) ++sequence_;
  return plain;
}

}  // namespace kestrune::crypto
