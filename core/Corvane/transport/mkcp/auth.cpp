#include "core/Corvane/transport/mkcp/auth.h"

#include <bit>
#include <cstring>

#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::mkcp {
namespace {

// Eight bytes are loaded at a time: the hash takes them one by one all the same, from a register.
uint32_t Fnv1a(ByteView bytes) {
  uint32_t hash = 2166136261u;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t eight;
    std::memcpy(&eight, bytes.data() + i, 8);
    for (int k = 0; k < 8; ++k) {
      const int shift = std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
      hash = (hash ^ uint8_t(eight >> shift)) * 16777619u;
    }
  }
  for (; i < bytes.size(); ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

uint32_t Load32(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

void Store32(uint8_t* at, uint32_t word) { std::memcpy(at, &word, 4); }

// Of at least four bytes. Each byte from the fifth on takes in the one four before it, as that one
// stands after its own turn: four bytes at a time, the word before them.
void Scramble(MutableBytes bytes) {
  size_t i = 4;
  for (uint32_t before = Load32(bytes.data()); i + 4 <= bytes.size(); i += 4) {
    before ^= Load32(bytes.data() + i);
    Store32(bytes.data() + i, before);
  }
  for (; i < bytes.size(); ++i) bytes[i] ^= bytes[i - 4];
}

// Each byte from the fifth on gives back the one four before it, as that one stood scrambled: from
// the end, eight at a time, what lies below is still as it came.
void Unscramble(MutableBytes bytes) {
  size_t i = bytes.size();
  for (; i >= 12; i -= 8) {
    uint64_t eight, below;
    std::memcpy(&eight, bytes.data() + i - 8, 8);
    std::memcpy(&below, bytes.data() + i - 12, 8);
    eight ^= below;
    std::memcpy(bytes.data() + i - 8, &eight, 8);
  }
  for (; i > 4; --i) bytes[i - 1] ^= bytes[i - 5];
}

}  // namespace

Result<Authenticator> Authenticator::New(const Config& config) {
  if (config.seed.empty()) return Authenticator(std::nullopt);
  const std::array<uint8_t, 32> digest = crypto::Sha256(AsBytes(config.seed));
  return Authenticator(
      TRY(crypto::Aead::New(crypto::AeadKind::kAesGcm, ByteView(digest).first(16))));
}

void Authenticator::Seal(MutableBytes out, ByteView plain) {
  if (aead_) {
    platform::FillRandom(out.first(12));
    aead_->Seal(out.subspan(12), out.first(12), plain);
    return;
  }
  StoreBigEndian<uint16_t>(out.subspan(4), uint16_t(plain.size()));
  std::copy(plain.begin(), plain.end(), out.begin() + 6);
  StoreBigEndian<uint32_t>(out, Fnv1a(out.subspan(4)));
  Scramble(out);
}

Result<MutableBytes> Authenticator::Open(MutableBytes sealed) {
  if (aead_) {
    if (sealed.size() < 12 + crypto::Aead::kTagSize) return Fail(kErrInvalidAuth);
    return aead_->Open(sealed.subspan(12), sealed.first(12), sealed.subspan(12));
  }
  if (sealed.size() < 6) return Fail(kErrInvalidAuth);
  Unscramble(sealed);
  if (Fnv1a(sealed.subspan(4)) != LoadBigEndian<uint32_t>(sealed) ||
      LoadBigEndian<uint16_t>(sealed.subspan(4)) != sealed.size() - 6) {
    return Fail(kErrInvalidAuth);
  }
  return sealed.subspan(6);
}

}  // namespace kestrune::mkcp
