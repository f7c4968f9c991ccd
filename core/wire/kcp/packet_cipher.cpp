/*
 * Seals and opens datagrams in place, in the form that the chosen cipher kind gives them.
 * NewPacketCipher checks the key, cuts or expands it as the kind needs and returns the object;
 * Seal then fills in the header and trailer around a payload that the caller has already placed
 * after header_size() bytes. Most kinds share one frame of nonce, CRC and payload and differ only
 * in the Encrypt and Decrypt that run over it, while GCM has a nonce and tag of its own and the
 * null kind adds nothing. No state passes from one datagram to the next, so lost or reordered ones
 * do not disturb the others.
 */
#include "core/wire/kcp/packet_cipher.h"

#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/openssl.h"
#include "platform/random.h"

namespace kestrune::kcp {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kCrcSize = 4;
// The payload starts at byte 20: 16 of nonce, then 4 of CRC. A payload of 5 bytes makes a datagram
// of 25.
constexpr size_t kCrcHeaderSize = kNonceSize + kCrcSize;
// Sets the length of the pad that the XOR kind derives.
constexpr size_t kLargestPacket = 1500;

// Every block-cipher kind runs in CFB mode from this one IV: the random first block is what tells
// two packets apart.
constexpr std::array<uint8_t, 16> kInitialVector = {0xa7, 0x73, 0x4f, 0x9c, 0x12, 0xac, 0x1b, 0x01,
                                                    0xa4, 0x15, 0xf2, 0xc1, 0xfc, 0x78, 0xe6, 0x6b};
// Both ends derive the XOR pad from this salt and the iteration count below, so a change to either
// makes the pads differ and every CRC check against an unchanged peer fail.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
constexpr int kXorIterations = 32;

// An empty input gives 0, so an empty payload still seals and opens.
uint32_t Crc32(ByteView bytes) { return crc32(0, bytes.data(), bytes.size()); }

// Nonce and CRC in front; the subclass encrypts the whole datagram.
class ChecksummedCipher : public PacketCipher {
 public:
  size_t header_size() const override { return kCrcHeaderSize; }

  // The datagram must hold at least the 20 header bytes. The CRC covers the payload alone and is
  // taken while that is still plain; encryption comes last because it covers the CRC too.
  void Seal(MutableBytes datagram) override {
    platform::FillRandom(datagram.first(kNonceSize));
    StoreLittleEndian<uint32_t>(datagram.subspan(kNonceSize),
                                Crc32(datagram.subspan(kCrcHeaderSize)));
    Encrypt(datagram);
  }

  // Decrypts first, since the CRC is itself encrypted, and does so in place: after a refusal the
  // buffer no longer holds what arrived. The payload returned is a view into the caller's buffer.
  std::optional<MutableBytes> Open(MutableBytes datagram) override {
    if (datagram.size() < kCrcHeaderSize) return std::nullopt;
    Decrypt(datagram);
    const MutableBytes payload = datagram.subspan(kCrcHeaderSize);
    if (LoadLittleEndian<uint32_t>(datagram.subspan(kNonceSize)) != Crc32(payload)) {
      return std::nullopt;
    }
    return payload;
  }

 protected:
  // Both work in place and keep the length, and Decrypt must undo Encrypt. Seal and Open call them
  // only with the header present, so an override may count on 20 bytes.
  virtual void Encrypt(MutableBytes datagram) = 0;
  virtual void Decrypt(MutableBytes datagram) = 0;
};

// Sends nonce, CRC and payload as they are, so a change to the payload is still noticed on Open.
class PlainCipher final : public ChecksummedCipher {
 public:
  PacketCipherPtr Clone() const override { return std::make_unique<PlainCipher>(); }

 private:
  void Encrypt(MutableBytes) override {}
  void Decrypt(MutableBytes) override {}
};

// No header and no check: Open accepts whatever it is given, even an empty datagram.
class NullCipher final : public PacketCipher {
 public:
  size_t header_size() const override { return 0; }
  void Seal(MutableBytes) override {}
  std::optional<MutableBytes> Open(MutableBytes datagram) override { return datagram; }
  PacketCipherPtr Clone() const override { return std::make_unique<NullCipher>(); }
};

class AesCfb final : public ChecksummedCipher {
 public:
  explicit AesCfb(Bytes key) : key_(std::move(key)) {
    // The length of the key alone picks the variant; any length but 16 or 24 is taken as 256-bit.
    const char* name = key_.size() == 16   ? "AES-128-CFB"
                       : key_.size() == 24 ? "AES-192-CFB"
                                           : "AES-256-CFB";
    cipher_ = crypto::MustHave(EVP_CIPHER_fetch(nullptr, name, nullptr));
    encrypt_.reset(crypto::MustHave(EVP_CIPHER_CTX_new()));
    decrypt_.reset(crypto::MustHave(EVP_CIPHER_CTX_new()));
    crypto::Must(EVP_CipherInit_ex2(encrypt_.get(), cipher_, key_.data(), kInitialVector.data(), 1,
                                    nullptr));
    crypto::Must(EVP_CipherInit_ex2(decrypt_.get(), cipher_, key_.data(), kInitialVector.data(), 0,
                                    nullptr));
  }
  // Gives up only this object's reference to the fetched cipher; the contexts hold their own until
  // they are destroyed just after.
  ~AesCfb() override { EVP_CIPHER_free(cipher_); }
  PacketCipherPtr Clone() const override { return std::make_unique<AesCfb>(key_); }

 private:
  // Starts the chain again from the fixed IV for each datagram. The null cipher and key keep the
  // key schedule already set up, and -1 keeps the context's direction. Without the reset, the
  // chain would run on from the previous datagram, and one lost or reordered would garble the
  // next. CFB gives as many bytes as it takes, so no final call is needed. The context changes
  // here, so two calls must not share one at the same time; Clone gives an object with contexts of
  // its own.
  static void Apply(const crypto::CipherContext& context, MutableBytes bytes) {
    int written = 0;
    crypto::Must(
        EVP_CipherInit_ex2(context.get(), nullptr, nullptr, kInitialVector.data(), -1, nullptr) &&
        EVP_CipherUpdate(context.get(), bytes.data(), &written, bytes.data(), int(bytes.size())));
  }
  void Encrypt(MutableBytes datagram) override { Apply(encrypt_, datagram); }
  void Decrypt(MutableBytes datagram) override { Apply(decrypt_, datagram); }

  Bytes key_;
  EVP_CIPHER* cipher_ = nullptr;
  crypto::CipherContext encrypt_;
  crypto::CipherContext decrypt_;
};

// CFB over a block function of the shape that nettle uses, with a key schedule that copies.
template <typename Schedule, size_t kBlock>
class BlockCfb final : public ChecksummedCipher {
 public:
  BlockCfb(const Schedule& schedule, nettle_cipher_func* encrypt)
      : schedule_(schedule), encrypt_(encrypt) {}
  PacketCipherPtr Clone() const override { return std::make_unique<BlockCfb>(schedule_, encrypt_); }

 private:
  void Encrypt(MutableBytes datagram) override {
    // A copy for each call, because nettle writes the chaining value back into it. A cipher with
    // 8-byte blocks takes only the first 8 bytes of the IV.
    std::array<uint8_t, kBlock> iv;
    std::copy_n(kInitialVector.begin(), kBlock, iv.begin());
    cfb_encrypt(&schedule_, encrypt_, kBlock, iv.data(), datagram.size(), datagram.data(),
                datagram.data());
  }
  void Decrypt(MutableBytes datagram) override {
    std::array<uint8_t, kBlock> iv;
    std::copy_n(kInitialVector.begin(), kBlock, iv.begin());
    // CFB runs the block cipher forwards in both directions, so the encrypting function is right
    // here too.
    cfb_decrypt(&schedule_, encrypt_, kBlock, iv.data(), datagram.size(), datagram.data(),
                datagram.data());
  }

  Schedule schedule_;
  nettle_cipher_func* encrypt_;
};

template <typename Schedule, size_t kBlock>
PacketCipherPtr MakeCfb(const Schedule& schedule, nettle_cipher_func* encrypt) {
  return std::make_unique<BlockCfb<Schedule, kBlock>>(schedule, encrypt);
}

// TEA and XTEA read their blocks and keys as big-endian words. Peers run TEA with 8 cycles (what
// their library calls 16 rounds) and XTEA with the full 32.
struct TeaKey {
  std::array<uint32_t, 4> words;
};
constexpr uint32_t kTeaDelta = 0x9e3779b9;

// Takes the first 16 bytes of the key; the rest of a 32-byte key plays no part.
TeaKey LoadTeaKey(ByteView key) {
  TeaKey tea;
  for (size_t i = 0; i < 4; ++i) tea.words[i] = LoadBigEndian<uint32_t>(key.subspan(4 * i));
  return tea;
}

// Runs `round` over each whole block of 8 bytes, as nettle may ask for several at once: a length
// of 24 gives blocks at 0, 8 and 16. Both words are read before either is written, so `dst` may
// equal `src`.
template <typename Round>
void EncryptBlocks(size_t length, uint8_t* dst, const uint8_t* src, Round round) {
  for (size_t at = 0; at + 8 <= length; at += 8) {
    uint32_t v0 = LoadBigEndian<uint32_t>(ByteView(src + at, 4));
    uint32_t v1 = LoadBigEndian<uint32_t>(ByteView(src + at + 4, 4));
    round(v0, v1);
    StoreBigEndian<uint32_t>(MutableBytes(dst + at, 4), v0);
    StoreBigEndian<uint32_t>(MutableBytes(dst + at + 4, 4), v1);
  }
}

void TeaEncrypt(const void* context, size_t length, uint8_t* dst, const uint8_t* src) {
  const auto& k = static_cast<const TeaKey*>(context)->words;
  EncryptBlocks(length, dst, src, [&](uint32_t& v0, uint32_t& v1) {
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
      // The sum grows before both halves here, while XTEA below grows it between them. Peers get
      // the same bytes only if each keeps its order.
      sum += kTeaDelta;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
  });
}

void XteaEncrypt(const void* context, size_t length, uint8_t* dst, const uint8_t* src) {
  const auto& k = static_cast<const TeaKey*>(context)->words;
  EncryptBlocks(length, dst, src, [&](uint32_t& v0, uint32_t& v1) {
    uint32_t sum = 0;
    for (int i = 0; i < 32; ++i) {
      // The sum picks the key word. In the first cycle it is 0, which gives k[0]; then it is
      // 0x9e3779b9, whose bits 11 and 12 are both set, which gives k[3] for the second half.
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
      sum += kTeaDelta;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
  });
}

class Salsa20 final : public ChecksummedCipher {
 public:
  explicit Salsa20(ByteView key) { CopyBytes(key_, key); }
  PacketCipherPtr Clone() const override { return std::make_unique<Salsa20>(key_); }

 private:
  // The first 8 bytes of the random nonce are Salsa20's nonce, and stay in the clear.
  void Encrypt(MutableBytes datagram) override {
    // Everything after those 8 bytes is encrypted, the other half of the nonce and the CRC
    // included. As they stay unchanged, Decrypt finds the same key stream, and a second XOR with
    // it restores the text.
    const MutableBytes rest = datagram.subspan(8);
    crypto_stream_salsa20_xor(rest.data(), rest.data(), rest.size(), datagram.data(), key_.data());
  }
  void Decrypt(MutableBytes datagram) override { Encrypt(datagram); }

  std::array<uint8_t, crypto_stream_salsa20_KEYBYTES> key_{};
};

// A fixed pad: it hides nothing from anyone who has seen two packets.
class XorPad final : public ChecksummedCipher {
 public:
  explicit XorPad(Bytes pad) : pad_(std::move(pad)) {}
  PacketCipherPtr Clone() const override { return std::make_unique<XorPad>(pad_); }

 private:
  void Encrypt(MutableBytes datagram) override {
    // A datagram shorter than the pad uses only its start.
    const size_t count = std::min(datagram.size(), pad_.size());
    for (size_t i = 0; i < count; ++i) datagram[i] ^= pad_[i];
  }
  void Decrypt(MutableBytes datagram) override { Encrypt(datagram); }

  Bytes pad_;
};

// The tag takes the place of the CRC, so this kind does without the shared frame: nonce,
// ciphertext, tag.
class Gcm final : public PacketCipher {
 public:
  static constexpr size_t kGcmNonceSize = 12;

  explicit Gcm(Bytes key)
      : key_(std::move(key)), aead_(*crypto::Aead::New(crypto::AeadKind::kAesGcm, key_)) {}
  size_t header_size() const override { return kGcmNonceSize; }
  size_t trailer_size() const override { return crypto::Aead::kTagSize; }
  PacketCipherPtr Clone() const override { return std::make_unique<Gcm>(key_); }

  void Seal(MutableBytes datagram) override {
    // A fresh nonce for each datagram, as GCM must not use one twice under the same key.
    platform::FillRandom(datagram.first(kGcmNonceSize));
    const MutableBytes body = datagram.subspan(kGcmNonceSize);
    // The body must already have room for the tag at its end; the text in front of it is encrypted
    // where it lies.
    aead_.Seal(body, datagram.first(kGcmNonceSize),
               body.first(body.size() - crypto::Aead::kTagSize));
  }

  std::optional<MutableBytes> Open(MutableBytes datagram) override {
    // Anything shorter cannot hold both nonce and tag, and the lengths below rely on that.
    if (datagram.size() < kGcmNonceSize + crypto::Aead::kTagSize) return std::nullopt;
    const MutableBytes body = datagram.subspan(kGcmNonceSize);
    Result<MutableBytes> plain = aead_.Open(body, datagram.first(kGcmNonceSize), body);
    if (!plain) return std::nullopt;
    return *plain;
  }

 private:
  // Must stay declared before `aead_`, which is built from it after the constructor's argument has
  // been moved away.
  Bytes key_;
  crypto::Aead aead_;
};

// `size` must not exceed the key's length, which the check in NewPacketCipher ensures.
Bytes Prefix(ByteView key, size_t size) { return Bytes(key.begin(), key.begin() + size); }

}  // namespace

Result<PacketCipherPtr> NewPacketCipher(CipherKind kind, ByteView key) {
  // Holds for every kind, even those that use no key or only part of it, so the cases below can
  // take their 16, 24 or 32 bytes unchecked.
  if (key.size() != 32) return Fail("kcp: the packet key must have 32 bytes, not {}", key.size());
  switch (kind) {
    case CipherKind::kAes:
      return std::make_unique<AesCfb>(Prefix(key, 32));
    case CipherKind::kAes128:
      return std::make_unique<AesCfb>(Prefix(key, 16));
    case CipherKind::kAes192:
      return std::make_unique<AesCfb>(Prefix(key, 24));
    case CipherKind::kAes128Gcm:
      return std::make_unique<Gcm>(Prefix(key, 16));
    case CipherKind::kSalsa20:
      return std::make_unique<Salsa20>(key);
    case CipherKind::kBlowfish: {
      blowfish_ctx schedule;
      blowfish_set_key(&schedule, key.size(), key.data());
      // The schedule is a local, which is fine because BlockCfb keeps a copy. The cast is there
      // because nettle's function takes its own context type where nettle_cipher_func has a void
      // pointer.
      return MakeCfb<blowfish_ctx, BLOWFISH_BLOCK_SIZE>(
          schedule, reinterpret_cast<nettle_cipher_func*>(&blowfish_encrypt));
    }
    case CipherKind::kTwofish: {
      twofish_ctx schedule;
      twofish_set_key(&schedule, key.size(), key.data());
      return MakeCfb<twofish_ctx, TWOFISH_BLOCK_SIZE>(
          schedule, reinterpret_cast<nettle_cipher_func*>(&twofish_encrypt));
    }
    case CipherKind::kCast5: {
      cast128_ctx schedule;
      // Only the first 16 bytes of the key count here, and the first 24 for triple DES below.
      cast5_set_key(&schedule, 16, key.data());
      return MakeCfb<cast128_ctx, CAST128_BLOCK_SIZE>(
          schedule, reinterpret_cast<nettle_cipher_func*>(&cast128_encrypt));
    }
    case CipherKind::kTripleDes: {
      des3_ctx schedule;
      // A weak key is still a key to peers, who do not check.
      (void)des3_set_key(&schedule, key.data());
      return MakeCfb<des3_ctx, DES3_BLOCK_SIZE>(
          schedule, reinterpret_cast<nettle_cipher_func*>(&des3_encrypt));
    }
    case CipherKind::kTea:
      return MakeCfb<TeaKey, 8>(LoadTeaKey(key), &TeaEncrypt);
    case CipherKind::kXtea:
      return MakeCfb<TeaKey, 8>(LoadTeaKey(key), &XteaEncrypt);
    case CipherKind::kXor: {
      Bytes pad(kLargestPacket);
      // Stretches the key to the whole pad once, at creation; clones copy the result rather than
      // derive it again.
      crypto::Must(PKCS5_PBKDF2_HMAC_SHA1(
          reinterpret_cast<const char*>(key.data()), int(key.size()),
          reinterpret_cast<const uint8_t*>(kXorSalt.data()), int(kXorSalt.size()), kXorIterations,
          int(pad.size()), pad.data()));
      return std::make_unique<XorPad>(std::move(pad));
    }
    case CipherKind::kNone:
      return std::make_unique<PlainCipher>();
    case CipherKind::kNull:
      return std::make_unique<NullCipher>();
  }
  // Reached only by a value that is none of the enumerators above.
  return Fail("kcp: unknown packet cipher");
}

}  // namespace kestrune::kcp
