#include "core/Corvane/transport/shadowsocks/cipher.h"

#include "base/text.h"
#include "core/Corvane/transport/shadowsocks/aead_cipher.h"
#include "core/Corvane/transport/shadowsocks/stream_cipher.h"

namespace kestrune::shadowsocks {
namespace {

using enum crypto::AeadKind;
using enum crypto::KeyStreamKind;

struct AeadRow {
  std::string_view name;
  std::string_view alias;
  crypto::AeadKind kind;
  size_t key_size;
};
constexpr AeadRow kAeadCiphers[] = {
    {"aes-128-gcm", "aead_aes_128_gcm", kAesGcm, 16},
    {"aes-192-gcm", "aead_aes_192_gcm", kAesGcm, 24},
    {"aes-256-gcm", "aead_aes_256_gcm", kAesGcm, 32},
    {"aes-128-ccm", "aead_aes_128_ccm", kAesCcm, 16},
    {"aes-192-ccm", "aead_aes_192_ccm", kAesCcm, 24},
    {"aes-256-ccm", "aead_aes_256_ccm", kAesCcm, 32},
    {"chacha20-ietf-poly1305", "aead_chacha20_poly1305", kChaCha20Poly1305, 32},
    {"xchacha20-ietf-poly1305", "aead_xchacha20_poly1305", kXChaCha20Poly1305, 32},
    {"chacha8-ietf-poly1305", "aead_chacha8_poly1305", kChaCha8Poly1305, 32},
    {"xchacha8-ietf-poly1305", "aead_xchacha8_poly1305", kXChaCha8Poly1305, 32},
};
// Methods that only the Shadowsocks protocol itself knows, by their exact names.
constexpr AeadRow kRareAeadCiphers[] = {
    {"ascon128", "", kAscon128, 16},         {"ascon128a", "", kAscon128a, 16},
    {"aegis-128l", "", kAegis128L, 16},      {"aegis-256", "", kAegis256, 32},
    {"aes-128-gcm-siv", "", kAesGcmSiv, 16}, {"aes-256-gcm-siv", "", kAesGcmSiv, 32},
    {"lea-128-gcm", "", kLeaGcm, 16},        {"lea-192-gcm", "", kLeaGcm, 24},
    {"lea-256-gcm", "", kLeaGcm, 32},        {"rabbit128-poly1305", "", kRabbitPoly1305, 16},
};

struct StreamRow {
  std::string_view name;
  crypto::KeyStreamKind kind;
  size_t key_size;
  size_t iv_size;
};
constexpr StreamRow kStreamCiphers[] = {
    {"rc4-md5", kRc4, 16, 16},
    {"aes-128-ctr", kAesCtr, 16, 16},
    {"aes-192-ctr", kAesCtr, 24, 16},
    {"aes-256-ctr", kAesCtr, 32, 16},
    {"aes-128-cfb", kAesCfb, 16, 16},
    {"aes-192-cfb", kAesCfb, 24, 16},
    {"aes-256-cfb", kAesCfb, 32, 16},
    {"chacha20", kChaCha20, 32, 8},
    {"chacha20-ietf", kChaCha20, 32, 12},
    {"xchacha20", kChaCha20, 32, 24},
};

class Dummy final : public Cipher {
 public:
  StreamPtr StreamConn(StreamPtr conn) const override { return conn; }
  Result<Buffer> Pack(crypto::Pieces plaintext) const override {
    Buffer datagram;
    for (const ByteView piece : plaintext) datagram.Append(piece);
    return datagram;
  }
  Result<Buffer> Unpack(Buffer datagram) const override { return datagram; }
};

Result<crypto::Secret> MasterKey(ByteView key, std::string_view password, size_t size) {
  if (key.empty()) return Kdf(password, size);
  if (key.size() != size) return Fail("key size error: need {} bytes", size);
  return crypto::ToSecret(key);
}

Result<CipherPtr> PickAead(const AeadRow& row, ByteView key, std::string_view password) {
  crypto::Secret master = TRY(MasterKey(key, password, row.key_size));
  return NewAeadCipher(row.kind, std::move(master));
}

Result<CipherPtr> Pick(std::string_view name, ByteView key, std::string_view password) {
  for (const AeadRow& row : kAeadCiphers) {
    if (row.name == name) return PickAead(row, key, password);
  }
  for (const StreamRow& row : kStreamCiphers) {
    if (row.name != name) continue;
    crypto::Secret master = TRY(MasterKey(key, password, row.key_size));
    return NewStreamCipher(row.kind, std::move(master), row.iv_size);
  }
  return Fail(kErrCipherNotSupported);
}

}  // namespace

Result<CipherPtr> PickCipher(std::string_view name, ByteView key, std::string_view password) {
  std::string usual = ToLower(name);
  if (usual == "dummy") return std::make_shared<Dummy>();
  for (const AeadRow& row : kAeadCiphers) {
    if (row.alias == usual) usual = row.name;
  }
  if (usual == "xchacha8-ietf-poly1305") usual = "xchacha20-ietf-poly1305";
  return Pick(usual, key, password);
}

Result<CipherPtr> PickCipherExactly(std::string_view name, std::string_view password) {
  if (name == "none") return std::make_shared<Dummy>();
  const auto rare = std::find_if(std::begin(kRareAeadCiphers), std::end(kRareAeadCiphers),
                                 [&](const AeadRow& row) { return row.name == name; });
  CipherPtr cipher = rare != std::end(kRareAeadCiphers) ? TRY(PickAead(*rare, {}, password))
                                                        : TRY(Pick(name, {}, password));
  if (password.empty()) return Fail("missing password");
  return cipher;
}

std::optional<StreamCipherSizes> LookupStreamCipher(std::string_view name) {
  const std::string usual = ToLower(name);
  for (const StreamRow& row : kStreamCiphers) {
    if (row.name == usual) return StreamCipherSizes{row.key_size, row.iv_size};
  }
  return std::nullopt;
}

crypto::Secret Kdf(std::string_view password, size_t size) {
  crypto::Secret key;
  for (Bytes block; key.size() < size; key.insert(key.end(), block.begin(), block.end())) {
    block = crypto::Digest(crypto::Hash::kMd5, {block, AsBytes(password)});
  }
  key.resize(size);
  return key;
}

}  // namespace kestrune::shadowsocks
