/*
 * Derives packet keys from a TLS secret and applies the two layers of packet protection. A sender
 * seals the payload first and masks the header afterwards, because the mask is made from a sample
 * of the ciphertext and the AEAD authenticates the unmasked header. A receiver goes the other way:
 * UnmaskHeader, then Open. The version picks the salt, the labels and the Retry key, so both ends
 * must use the same one throughout.
 */
#include "core/wire/quic/packet_protection.h"

#include <openssl/evp.h>

#include "core/wire/quic/config.h"
#include "core/wire/tls/key_schedule.h"

namespace kestrune::quic {
namespace {

constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                     0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kRetryKeyV2[] = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                   0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr uint8_t kRetryNonceV2[] = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                     0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

bool IsV2(uint32_t version) { return version == kVersion2; }

// The labels differ by version, so one secret gives unrelated keys in v1 and v2.
std::string_view Label(uint32_t version, std::string_view v1, std::string_view v2) {
  return IsV2(version) ? v2 : v1;
}

// The mask is the start of one AES block: the sample is encrypted in place and the first five
// bytes are kept. The sample must hold at least 16 bytes.
class AesHeaderProtection final : public HeaderProtection {
 public:
  explicit AesHeaderProtection(crypto::AesBlock block) : block_(std::move(block)) {}
  std::array<uint8_t, 5> Mask(ByteView sample) override {
    std::array<uint8_t, 16> block;
    CopyBytes(block, sample.first(16));
    block_.Encrypt(block);
    std::array<uint8_t, 5> mask;
    CopyBytes(mask, ByteView(block).first(5));
    return mask;
  }

 private:
  crypto::AesBlock block_;
};

// Owns its cipher context from construction to destruction and sets key and IV anew for each mask,
// so no keystream position carries over from one packet to the next.
class ChaChaHeaderProtection final : public HeaderProtection {
 public:
  explicit ChaChaHeaderProtection(ByteView key)
      : key_(crypto::ToSecret(key)), context_(EVP_CIPHER_CTX_new()) {}
  ~ChaChaHeaderProtection() override { EVP_CIPHER_CTX_free(context_); }
  std::array<uint8_t, 5> Mask(ByteView sample) override {
    // The sample is the counter, little-endian, and then the nonce: just the IV that libcrypto's
    // ChaCha20 takes.
    std::array<uint8_t, 5> mask{};
    int size = 0;
    EVP_EncryptInit_ex(context_, EVP_chacha20(), nullptr, key_.data(), sample.data());
    // Encrypting zeros in place leaves the bare keystream, which is the mask.
    EVP_EncryptUpdate(context_, mask.data(), &size, mask.data(), static_cast<int>(mask.size()));
    return mask;
  }

 private:
  crypto::Secret key_;
  EVP_CIPHER_CTX* context_;
};

}  // namespace

const tls::CipherSuite& InitialSuite() { return *tls::FindCipherSuite(tls::kVersionTls13, 0x1301); }

// The connection id is the key material and the version's salt the HKDF salt. Both ends can
// therefore compute both secrets before any handshake message is read. Only the salt depends on
// the version here; the two labels don't.
InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView connection_id) {
  const ByteView salt = IsV2(version) ? ByteView(kSaltV2) : ByteView(kSaltV1);
  const crypto::Secret initial = crypto::HkdfExtract(crypto::Hash::kSha256, connection_id, salt);
  return {tls::ExpandLabel(crypto::Hash::kSha256, initial, "client in", {}, 32),
          tls::ExpandLabel(crypto::Hash::kSha256, initial, "server in", {}, 32)};
}

// The key comes from the same secret as the packet cipher's but under its own label. Its size
// follows the suite, which also selects how the mask is made.
Result<std::shared_ptr<HeaderProtection>> HeaderProtection::New(uint32_t version,
                                                                const tls::CipherSuite& suite,
                                                                ByteView secret) {
  const crypto::Secret key = tls::ExpandLabel(
      suite.hash, secret, Label(version, "quic hp", "quicv2 hp"), {}, suite.key_size);
  if (suite.aead == crypto::AeadKind::kChaCha20Poly1305) {
    return std::make_shared<ChaChaHeaderProtection>(key);
  }
  return std::make_shared<AesHeaderProtection>(TRY(crypto::AesBlock::New(key)));
}

// The cipher keeps a pointer to `suite`, which must outlive it and the ciphers that Next makes
// from it. It also keeps the secret, from which Next derives the following one.
Result<PacketCipher> PacketCipher::New(uint32_t version, const tls::CipherSuite& suite,
                                       ByteView secret) {
  const crypto::Secret key = tls::ExpandLabel(
      suite.hash, secret, Label(version, "quic key", "quicv2 key"), {}, suite.key_size);
  const crypto::Secret iv =
      tls::ExpandLabel(suite.hash, secret, Label(version, "quic iv", "quicv2 iv"), {}, 12);
  PacketCipher cipher(version, suite, TRY(crypto::Aead::New(suite.aead, key)));
  CopyBytes(cipher.iv_, iv);
  cipher.secret_ = crypto::ToSecret(secret);
  return cipher;
}

// Derives a new secret of the hash's digest size and builds key and IV from it. This cipher is
// unchanged, so it can still open packets of the old phase that arrive late.
Result<PacketCipher> PacketCipher::Next() const {
  const crypto::Secret next =
      tls::ExpandLabel(suite_->hash, secret_, Label(version_, "quic ku", "quicv2 ku"), {},
                       crypto::DigestSize(suite_->hash));
  return New(version_, *suite_, next);
}

// The payload must be at least kTagSize long, or the size of the plaintext would wrap. The nonce
// comes from the IV and the packet number, so a number must not be sealed twice under one key.
void PacketCipher::Seal(MutableBytes payload, uint64_t packet_number, ByteView header) {
  const auto nonce = crypto::SequenceNonce(iv_, packet_number);
  aead_.Seal(payload, nonce, payload.first(payload.size() - kTagSize), header);
}

void PacketCipher::Seal(MutableBytes out, std::span<const ByteView> plain, uint64_t packet_number,
                        ByteView header) {
  const auto nonce = crypto::SequenceNonce(iv_, packet_number);
  aead_.SealPieces(out, nonce, plain, header);
}

// Takes the full packet number, not the truncated one, and the header as it stood before masking.
// A wrong value in either makes authentication fail.
Result<MutableBytes> PacketCipher::Open(MutableBytes sealed, uint64_t packet_number,
                                        ByteView header) {
  const auto nonce = crypto::SequenceNonce(iv_, packet_number);
  return aead_.Open(sealed, nonce, sealed, header);
}

Result<PacketKeys> PacketKeys::New(uint32_t version, const tls::CipherSuite& suite,
                                   ByteView secret) {
  return PacketKeys{TRY(PacketCipher::New(version, suite, secret)),
                    TRY(HeaderProtection::New(version, suite, secret))};
}

void MaskHeader(HeaderProtection& protection, MutableBytes packet, size_t pn_offset,
                size_t pn_size) {
  // The sample's place assumes a four-byte number whatever pn_size is, since a receiver doesn't
  // know the size yet. The caller must make the packet long enough: a one-byte number with a
  // 16-byte tag needs at least three bytes of plaintext.
  const auto mask = protection.Mask(packet.subspan(pn_offset + 4, kSampleSize));
  // A long header hides its low four bits, a short one its low five. The top bit stays clear, so
  // the test gives the same answer on masked and unmasked bytes.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) != 0 ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_size; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

Result<size_t> UnmaskHeader(HeaderProtection& protection, MutableBytes packet, size_t pn_offset) {
  if (packet.size() < pn_offset + 4 + kSampleSize) return Fail("quic: packet too short to sample");
  const auto mask = protection.Mask(packet.subspan(pn_offset + 4, kSampleSize));
  packet[0] ^= mask[0] & ((packet[0] & 0x80) != 0 ? 0x0f : 0x1f);
  // Readable only once the first byte is unmasked: low bits 01 mean a two-byte number.
  const size_t pn_size = (packet[0] & 0x03) + 1;
  for (size_t i = 0; i < pn_size; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return pn_size;
}

// Seals an empty plaintext with the pseudo-packet as associated data, so the output is the tag
// alone. The original id goes in front with a one-byte length, which ties the Retry to the Initial
// it answers.
std::array<uint8_t, 16> RetryIntegrityTag(uint32_t version, ByteView original_dcid,
                                          ByteView retry_without_tag) {
  const bool v2 = IsV2(version);
  auto aead = *crypto::Aead::New(crypto::AeadKind::kAesGcm,
                                 v2 ? ByteView(kRetryKeyV2) : ByteView(kRetryKeyV1));
  ByteWriter pseudo;
  pseudo.Prefixed(1, original_dcid).Put(retry_without_tag);
  std::array<uint8_t, 16> tag;
  aead.Seal(tag, v2 ? ByteView(kRetryNonceV2) : ByteView(kRetryNonceV1), {}, pseudo.view());
  return tag;
}

}  // namespace kestrune::quic
