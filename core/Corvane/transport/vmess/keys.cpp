#include "core/Corvane/transport/vmess/keys.h"

namespace kestrune::vmess {
namespace {

Key Md5With(ByteView id, std::string_view label) {
  return ToKey(crypto::Digest(crypto::Hash::kMd5, {id, AsBytes(label)}));
}

// HMAC keyed with the last label, whose hash function is the same thing over the labels before it.
std::array<uint8_t, 32> NestedHmac(std::span<const ByteView> labels, ByteView message) {
  if (labels.empty()) return crypto::Sha256(message);
  const auto pass = [&](uint8_t pad, ByteView content) {
    Bytes input(64);
    CopyBytes(input, labels.back());
    for (uint8_t& byte : input) byte ^= pad;
    Append(input, content);
    return NestedHmac(labels.first(labels.size() - 1), input);
  };
  return pass(0x5c, pass(0x36, message));
}

crypto::Aead Gcm(ByteView key) {
  return crypto::Aead::New(crypto::AeadKind::kAesGcm, key.first(16)).value();
}

}  // namespace

Key ToKey(ByteView digest) {
  Key key;
  CopyBytes(key, digest.first(key.size()));
  return key;
}

Key CommandKey(const UUID& user) {
  return Md5With(user.bytes, "c48619fe-8f02-49e0-b9e9-edf763e17e21");
}

Key NextAlterId(const Key& id) { return Md5With(id, "16167dc8-16b6-4e6d-b8bb-65dd68113a81"); }

std::array<uint8_t, 32> Kdf(ByteView key, crypto::Pieces path) {
  std::vector<ByteView> labels = {AsBytes("VMess AEAD KDF")};
  labels.insert(labels.end(), path);
  return NestedHmac(labels, key);
}

uint32_t Fnv(ByteView bytes) {
  uint32_t hash = 0x811c9dc5;
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 0x01000193;
  return hash;
}

crypto::KeyStream Cfb(crypto::Direction direction, const Key& key, const Key& iv) {
  return crypto::KeyStream::New(crypto::KeyStreamKind::kAesCfb, direction, key, iv).value();
}

Bytes SealHeader(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  return Gcm(key).SealCopy(nonce.first(12), plain, aad);
}

Result<Bytes> OpenHeader(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return Gcm(key).OpenCopy(nonce.first(12), sealed, aad);
}

}  // namespace kestrune::vmess
