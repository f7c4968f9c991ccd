#include "core/Corvane/transport/mkcp/auth.h"

#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::mkcp {
namespace {

uint32_t Fnv1a(ByteView bytes) {
  uint32_t hash = 2166136261u;
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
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
  for (size_t i = 4; i < out.size(); ++i) out[i] ^= out[i - 4];
}

Result<MutableBytes> Authenticator::Open(MutableBytes sealed) {
  if (aead_) {
    if (sealed.size() < 12 + crypto::Aead::kTagSize) return Fail(kErrInvalidAuth);
    return aead_->Open(sealed.subspan(12), sealed.first(12), sealed.subspan(12));
  }
  if (sealed.size() < 6) return Fail(kErrInvalidAuth);
  for (size_t i = sealed.size() - 1; i >= 4; --i) sealed[i] ^= sealed[i - 4];
  if (Fnv1a(sealed.subspan(4)) != LoadBigEndian<uint32_t>(sealed) ||
      LoadBigEndian<uint16_t>(sealed.subspan(4)) != sealed.size() - 6) {
    return Fail(kErrInvalidAuth);
  }
  return sealed.subspan(6);
}

}  // namespace kestrune::mkcp
