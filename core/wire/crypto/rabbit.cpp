// The Rabbit stream cipher, and the Rabbit-Poly1305 AEAD over it: the nonce is Rabbit's IV, the
// Poly1305 key is the first 32 bytes of key stream, and the message is encrypted with the key
// stream from its start, the tag laid out as in RFC 8439. Rabbit is additions, squares, rotations
// and XORs of words, so it runs in constant time.
#include <bit>

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/block_reader.h"
#include "core/wire/crypto/chacha_poly.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {
namespace {

constexpr uint32_t kA[8] = {0x4d34d34d, 0xd34d34d3, 0x34d34d34, 0x4d34d34d,
                            0xd34d34d3, 0x34d34d34, 0x4d34d34d, 0xd34d34d3};

struct RabbitState {
  std::array<uint32_t, 8> x{}, c{};
  uint32_t carry = 0;

  void Next() {
    for (size_t j = 0; j < 8; ++j) {
      const uint64_t sum = uint64_t{c[j]} + kA[j] + carry;
      carry = static_cast<uint32_t>(sum >> 32);
      c[j] = static_cast<uint32_t>(sum);
    }
    std::array<uint32_t, 8> g;
    for (size_t j = 0; j < 8; ++j) {
      const uint64_t u = uint32_t(x[j] + c[j]);
      const uint64_t square = u * u;
      g[j] = static_cast<uint32_t>(square) ^ static_cast<uint32_t>(square >> 32);
    }
    using std::rotl;
    x[0] = g[0] + rotl(g[7], 16) + rotl(g[6], 16);
    x[1] = g[1] + rotl(g[0], 8) + g[7];
    x[2] = g[2] + rotl(g[1], 16) + rotl(g[0], 16);
    x[3] = g[3] + rotl(g[2], 8) + g[1];
    x[4] = g[4] + rotl(g[3], 16) + rotl(g[2], 16);
    x[5] = g[5] + rotl(g[4], 8) + g[3];
    x[6] = g[6] + rotl(g[5], 16) + rotl(g[4], 16);
    x[7] = g[7] + rotl(g[6], 8) + g[5];
  }

  void Extract(MutableBytes block) const {
    const uint32_t words[4] = {
        x[0] ^ (x[5] >> 16) ^ (x[3] << 16), x[2] ^ (x[7] >> 16) ^ (x[5] << 16),
        x[4] ^ (x[1] >> 16) ^ (x[7] << 16), x[6] ^ (x[3] >> 16) ^ (x[1] << 16)};
    for (size_t i = 0; i < 4; ++i) StoreLittleEndian<uint32_t>(block.subspan(4 * i, 4), words[i]);
  }

  void Wipe() { crypto::Wipe({reinterpret_cast<uint8_t*>(this), sizeof *this}); }
};

class RabbitPoly1305 final : public AeadCore {
 public:
  explicit RabbitPoly1305(ByteView key) {
    uint32_t k[8];  // the key's 16-bit words, least significant first
    for (size_t i = 0; i < 8; ++i) k[i] = LoadLittleEndian<uint16_t>(key.subspan(2 * i, 2));
    for (size_t j = 0; j < 8; ++j) {
      if (j % 2 == 0) {
        master_.x[j] = k[(j + 1) % 8] << 16 | k[j];
        master_.c[j] = k[(j + 4) % 8] << 16 | k[(j + 5) % 8];
      } else {
        master_.x[j] = k[(j + 5) % 8] << 16 | k[(j + 4) % 8];
        master_.c[j] = k[j] << 16 | k[(j + 1) % 8];
      }
    }
    for (int i = 0; i < 4; ++i) master_.Next();
    for (size_t j = 0; j < 8; ++j) master_.c[j] ^= master_.x[(j + 4) % 8];
    crypto::Wipe({reinterpret_cast<uint8_t*>(k), sizeof k});
  }
  ~RabbitPoly1305() override { master_.Wipe(); }

  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    std::array<uint8_t, 32> poly_key;
    BlockReader reader(plain);
    Apply(nonce, poly_key, reader, out);
    CopyBytes(tag, Poly1305Tag(poly_key, aad, out));
    crypto::Wipe(poly_key);
  }

  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    std::array<uint8_t, 32> poly_key;
    KeyStream(nonce, poly_key);
    const bool authentic = ConstantTimeEqual(Poly1305Tag(poly_key, aad, sealed), tag);
    if (authentic) {
      const ByteView pieces[] = {sealed};
      BlockReader reader(pieces);
      Apply(nonce, poly_key, reader, out);
    }
    crypto::Wipe(poly_key);
    return authentic;
  }

  // The key stream under the IV (none when it is empty), from its first byte.
  void KeyStream(ByteView iv, MutableBytes out) const {
    RabbitState s = Start(iv);
    for (; !out.empty(); out = out.subspan(std::min<size_t>(16, out.size()))) {
      s.Next();
      std::array<uint8_t, 16> block;
      s.Extract(block);
      CopyBytes(out, block);
    }
    s.Wipe();
  }

 private:
  RabbitState Start(ByteView iv) const {
    RabbitState s = master_;
    if (iv.empty()) return s;
    const uint32_t low = LoadLittleEndian<uint32_t>(iv.first(4));
    const uint32_t high = LoadLittleEndian<uint32_t>(iv.subspan(4, 4));
    const uint32_t middle = (high & 0xffff0000) | (low >> 16);
    const uint32_t outer = (high << 16) | (low & 0xffff);
    const uint32_t words[4] = {low, middle, high, outer};
    for (size_t j = 0; j < 8; ++j) s.c[j] ^= words[j % 4];
    for (int i = 0; i < 4; ++i) s.Next();
    return s;
  }

  // Writes the first 32 bytes of key stream to `poly_key`, and to `out` what the reader gives XORed
  // with the key stream from its start again.
  void Apply(ByteView iv, MutableBytes poly_key, BlockReader& reader, MutableBytes out) const {
    RabbitState s = Start(iv);
    std::array<uint8_t, 16> block;
    uint8_t* to = out.data();
    ByteView run = reader.Next(16);
    for (size_t at = 0; at < 32 || !run.empty(); at += 16) {
      s.Next();
      s.Extract(block);
      if (at < 32) CopyBytes(poly_key.subspan(at), block);
      if (run.empty()) continue;
      const size_t size = std::min<size_t>(16, run.size());
      for (size_t i = 0; i < size; ++i) to[i] = run[i] ^ block[i];
      to += size;
      run = run.subspan(size);
      if (run.empty()) run = reader.Next(16);
    }
    crypto::Wipe(block);
    s.Wipe();
  }

  RabbitState master_;
};

}  // namespace

AeadCorePtr NewRabbitPoly1305(ByteView key) { return std::make_unique<RabbitPoly1305>(key); }

void RabbitKeyStream(ByteView key, ByteView iv, MutableBytes out) {
  RabbitPoly1305(key).KeyStream(iv, out);
}

}  // namespace kestrune::crypto
