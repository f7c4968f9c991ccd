#include "core/wire/ssh/packet.h"

#include <sodium.h>

#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/openssl.h"
#include "platform/random.h"

namespace kestrune::ssh {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kAesBlock = 16;
constexpr size_t kMinPadding = 4;

struct CipherSpec {
  std::string_view name;
  PacketCipher::Kind kind;
  size_t key_size;
  size_t iv_size;
};
constexpr CipherSpec kCiphers[] = {
    {"chacha20-poly1305@openssh.com", PacketCipher::Kind::kChaChaPoly, 64, 0},
    {"aes128-gcm@openssh.com", PacketCipher::Kind::kAesGcm, 16, 12},
    {"aes256-gcm@openssh.com", PacketCipher::Kind::kAesGcm, 32, 12},
    {"aes128-ctr", PacketCipher::Kind::kAesCtr, 16, 16},
    {"aes256-ctr", PacketCipher::Kind::kAesCtr, 32, 16},
};
// A MAC's key is as long as its tag.
struct MacSpec {
  std::string_view name;
  crypto::Hash hash;
  size_t size;
};
constexpr MacSpec kMacs[] = {
    {"hmac-sha2-256", crypto::Hash::kSha256, 32},
    {"hmac-sha2-512", crypto::Hash::kSha512, 64},
    {"hmac-sha1", crypto::Hash::kSha1, 20},
};
constexpr size_t kLongestMac = 64;

const MacSpec* FindMac(std::string_view name) {
  if (name.ends_with("-etm@openssh.com"))
    name.remove_suffix(std::string_view("-etm@openssh.com").size());
  for (const MacSpec& spec : kMacs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const CipherSpec* FindCipher(std::string_view name) {
  for (const CipherSpec& spec : kCiphers) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// ChaCha20 as OpenSSH's construction uses it: a 64-bit nonce, the packet's sequence number.
std::array<uint8_t, 8> ChaChaNonce(uint32_t sequence) {
  std::array<uint8_t, 8> nonce;
  StoreBigEndian<uint64_t>(nonce, sequence);
  return nonce;
}

}  // namespace

struct PacketCipher::Gcm {
  crypto::Aead aead;
};

// The counter runs on from packet to packet.
struct PacketCipher::Ctr {
  crypto::CipherContext context;
  crypto::HmacHasher mac;

  void Apply(MutableBytes bytes) {
    int count = 0;
    crypto::Must(EVP_EncryptUpdate(context.get(), bytes.data(), &count, bytes.data(),
                                   int(bytes.size())) == 1);
  }
};

PacketCipher::PacketCipher() = default;
PacketCipher::~PacketCipher() = default;
PacketCipher::PacketCipher(PacketCipher&&) noexcept = default;
PacketCipher& PacketCipher::operator=(PacketCipher&&) noexcept = default;

std::optional<std::pair<size_t, size_t>> PacketCipher::Sizes(std::string_view name) {
  const CipherSpec* spec = FindCipher(name);
  if (spec == nullptr) return std::nullopt;
  return std::pair(spec->key_size, spec->iv_size);
}

bool PacketCipher::NeedsMac(std::string_view name) {
  const CipherSpec* spec = FindCipher(name);
  return spec != nullptr && spec->kind == Kind::kAesCtr;
}

std::optional<size_t> PacketCipher::MacKeySize(std::string_view mac) {
  const MacSpec* spec = FindMac(mac);
  if (spec == nullptr) return std::nullopt;
  return spec->size;
}

size_t PacketCipher::TagSize() const {
  switch (kind_) {
    case Kind::kNone:
      return 0;
    case Kind::kAesCtr:
      return mac_size_;
    default:
      return kTagSize;
  }
}

Result<PacketCipher> PacketCipher::New(std::string_view name, ByteView key, ByteView iv,
                                       std::string_view mac, ByteView mac_key) {
  const CipherSpec* spec = FindCipher(name);
  if (spec == nullptr) return Fail("ssh: unsupported cipher {}", name);
  if (key.size() < spec->key_size || iv.size() < spec->iv_size) {
    return Fail("ssh: a short key for {}", name);
  }
  PacketCipher cipher;
  cipher.kind_ = spec->kind;
  cipher.key_ = crypto::ToSecret(key.first(spec->key_size));
  if (spec->kind == Kind::kAesGcm) {
    CopyBytes(cipher.iv_, iv.first(12));
    cipher.gcm_ = std::make_unique<Gcm>(
        TRY(crypto::Aead::New(crypto::AeadKind::kAesGcm, key.first(spec->key_size))));
  }
  if (spec->kind == Kind::kAesCtr) {
    const MacSpec* mac_spec = FindMac(mac);
    if (mac_spec == nullptr || mac_key.size() < mac_spec->size) {
      return Fail("ssh: unsupported MAC {}", mac);
    }
    crypto::CipherContext context(crypto::MustHave(EVP_CIPHER_CTX_new()));
    crypto::Must(EVP_EncryptInit_ex(context.get(),
                                    spec->key_size == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(),
                                    nullptr, key.data(), iv.data()) == 1);
    cipher.ctr_ = std::make_unique<Ctr>(
        Ctr{std::move(context), crypto::HmacHasher(mac_spec->hash, mac_key.first(mac_spec->size))});
    cipher.mac_size_ = mac_spec->size;
    cipher.etm_ = mac.ends_with("-etm@openssh.com");
  }
  return cipher;
}

size_t PacketCipher::PaddingFor(size_t payload_size) const {
  const size_t aligned = (LengthInBlocks() ? 4 : 0) + 1 + payload_size;
  size_t padding = BlockSize() - aligned % BlockSize();
  if (padding < kMinPadding) padding += BlockSize();
  return padding;
}

size_t PacketCipher::SealedSize(size_t payload_size) const {
  return 4 + 1 + payload_size + PaddingFor(payload_size) + TagSize();
}

// HMAC over the sequence number and the packet, plain or (etm) encrypted.
void PacketCipher::ApplyMac(MutableBytes tag, ByteView packet, uint32_t sequence) const {
  std::array<uint8_t, 4> number;
  StoreBigEndian<uint32_t>(number, sequence);
  crypto::HmacHasher mac = ctr_->mac;
  CopyBytes(tag, mac.Update(number).Update(packet).Sum());
}

void PacketCipher::Seal(Buffer& out, std::initializer_list<ByteView> payload, uint32_t sequence) {
  size_t payload_size = 0;
  for (const ByteView piece : payload) payload_size += piece.size();
  const size_t padding = PaddingFor(payload_size);
  const size_t length = 1 + payload_size + padding;
  const MutableBytes packet = out.Extend(4 + length + TagSize());
  StoreBigEndian<uint32_t>(packet, uint32_t(length));
  packet[4] = uint8_t(padding);
  uint8_t* to = packet.data() + 5;
  for (const ByteView piece : payload) to = std::copy(piece.begin(), piece.end(), to);
  for (size_t i = 0; i < padding; i += 8) {
    const uint64_t random = platform::FastRandom();
    std::memcpy(to + i, &random, std::min<size_t>(8, padding - i));
  }
  const MutableBytes body = packet.subspan(4, length);
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kAesGcm: {
      gcm_->aead.Seal(packet.subspan(4), iv_, body, packet.first(4));
      // The invocation counter, the IV's last 8 bytes, counts packets.
      const MutableBytes counter = MutableBytes(iv_).last(8);
      StoreBigEndian<uint64_t>(counter, LoadBigEndian<uint64_t>(counter) + 1);
      return;
    }
    case Kind::kChaChaPoly: {
      const std::array<uint8_t, 8> nonce = ChaChaNonce(sequence);
      crypto_stream_chacha20_xor(packet.data(), packet.data(), 4, nonce.data(), key_.data() + 32);
      crypto_stream_chacha20_xor_ic(body.data(), body.data(), body.size(), nonce.data(), 1,
                                    key_.data());
      std::array<uint8_t, 32> poly_key;
      crypto_stream_chacha20(poly_key.data(), poly_key.size(), nonce.data(), key_.data());
      crypto_onetimeauth_poly1305(packet.data() + 4 + length, packet.data(), 4 + length,
                                  poly_key.data());
      sodium_memzero(poly_key.data(), poly_key.size());
      return;
    }
    case Kind::kAesCtr: {
      const MutableBytes tag = packet.subspan(4 + length);
      if (etm_) {
        ctr_->Apply(body);
        ApplyMac(tag, packet.first(4 + length), sequence);
      } else {
        ApplyMac(tag, packet.first(4 + length), sequence);
        ctr_->Apply(packet.first(4 + length));
      }
      return;
    }
  }
}

Result<size_t> PacketCipher::Size(ByteView start, uint32_t sequence) {
  std::array<uint8_t, 4> field;
  CopyBytes(field, start.first(4));
  if (kind_ == Kind::kAesCtr && !etm_) {
    // The length is in the first block, which is decrypted once and kept for Open.
    if (!first_block_) {
      if (start.size() < kAesBlock) return size_t(kAesBlock);
      first_block_.emplace();
      CopyBytes(*first_block_, start.first(kAesBlock));
      ctr_->Apply(*first_block_);
    }
    CopyBytes(field, *first_block_);
  }
  if (kind_ == Kind::kChaChaPoly) {
    const std::array<uint8_t, 8> nonce = ChaChaNonce(sequence);
    crypto_stream_chacha20_xor(field.data(), field.data(), 4, nonce.data(), key_.data() + 32);
  }
  const size_t length = LoadBigEndian<uint32_t>(field);
  const size_t aligned = length + (LengthInBlocks() ? 4 : 0);
  if (length < 1 + kMinPadding + 1 || length > kMaxPacketSize || aligned % BlockSize() != 0) {
    return Fail("ssh: a malformed packet of {} bytes", length);
  }
  return 4 + length + TagSize();
}

Result<MutableBytes> PacketCipher::Open(MutableBytes packet, uint32_t sequence) {
  const size_t length = packet.size() - 4 - TagSize();
  const MutableBytes body = packet.subspan(4, length);
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kAesGcm: {
      if (!gcm_->aead.Open(body, iv_, packet.subspan(4), packet.first(4))) {
        return Fail(kErrBadPacket);
      }
      const MutableBytes counter = MutableBytes(iv_).last(8);
      StoreBigEndian<uint64_t>(counter, LoadBigEndian<uint64_t>(counter) + 1);
      break;
    }
    case Kind::kChaChaPoly: {
      const std::array<uint8_t, 8> nonce = ChaChaNonce(sequence);
      std::array<uint8_t, 32> poly_key;
      crypto_stream_chacha20(poly_key.data(), poly_key.size(), nonce.data(), key_.data());
      const int verified = crypto_onetimeauth_poly1305_verify(
          packet.data() + 4 + length, packet.data(), 4 + length, poly_key.data());
      sodium_memzero(poly_key.data(), poly_key.size());
      if (verified != 0) return Fail(kErrBadPacket);
      crypto_stream_chacha20_xor_ic(body.data(), body.data(), body.size(), nonce.data(), 1,
                                    key_.data());
      break;
    }
    case Kind::kAesCtr: {
      std::array<uint8_t, kLongestMac> storage;
      const MutableBytes expected = MutableBytes(storage).first(mac_size_);
      const ByteView tag = packet.subspan(4 + length);
      if (etm_) {
        ApplyMac(expected, packet.first(4 + length), sequence);
        if (!crypto::ConstantTimeEqual(expected, tag)) return Fail(kErrBadPacket);
        ctr_->Apply(body);
      } else {
        CopyBytes(packet, *std::exchange(first_block_, std::nullopt));
        ctr_->Apply(packet.subspan(kAesBlock, 4 + length - kAesBlock));
        ApplyMac(expected, packet.first(4 + length), sequence);
        if (!crypto::ConstantTimeEqual(expected, tag)) return Fail(kErrBadPacket);
      }
      break;
    }
  }
  const size_t padding = body[0];
  if (padding < kMinPadding || padding + 2 > length) {
    return Fail("ssh: a packet with {} bytes of padding in {}", padding, length);
  }
  return body.subspan(1, length - 1 - padding);
}

}  // namespace kestrune::ssh
