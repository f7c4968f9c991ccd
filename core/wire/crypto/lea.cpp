// The LEA block cipher, and GCM over any 128-bit block cipher. LEA is made of additions, rotations
// and XORs of 32-bit words alone; GHASH below multiplies with masks, not branches or tables. Both
// run in constant time.
#include <bit>

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/block_reader.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {
namespace {

// Round i takes entry i % words: a 16-byte key uses the first four, a 24-byte key six and a
// 32-byte key all eight.
constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};
constexpr int kKeyRotations[6] = {1, 3, 6, 11, 13, 17};

class Lea final : public BlockCipher {
 public:
  // The key must be 16, 24 or 32 bytes, which gives 24, 28 or 32 rounds; keys_ has room for 32.
  explicit Lea(ByteView key) : rounds_(static_cast<int>(16 + key.size() / 2)) {
    const size_t words = key.size() / 4;
    std::array<uint32_t, 8> t{};
    for (size_t i = 0; i < words; ++i) t[i] = LoadLittleEndian<uint32_t>(key.subspan(4 * i, 4));
    for (int i = 0; i < rounds_; ++i) {
      std::array<uint32_t, 6>& rk = keys_[i];
      // Changes word `at` of the running state in place, so each round's keys build on the rounds
      // before. i + j can pass 31; std::rotl takes the count modulo 32.
      const auto mix = [&](size_t at, int j) {
        t[at] = std::rotl(t[at] + std::rotl(kDelta[i % words], i + j), kKeyRotations[j]);
        return t[at];
      };
      if (words == 4) {
        for (int j = 0; j < 4; ++j) mix(j, j);
        // t[1] fills three of the six places, so that Encrypt needs one layout for every key size.
        rk = {t[0], t[1], t[2], t[1], t[3], t[1]};
      } else if (words == 6) {
        for (int j = 0; j < 6; ++j) rk[j] = mix(j, j);
      } else {
        // Six of the eight words move in each round: round 0 changes words 0 to 5, round 1 words
        // 6, 7 and 0 to 3.
        for (int j = 0; j < 6; ++j) rk[j] = mix((6 * i + j) % 8, j);
      }
    }
    Wipe({reinterpret_cast<uint8_t*>(t.data()), sizeof t});
  }
  ~Lea() override { Wipe({reinterpret_cast<uint8_t*>(keys_.data()), sizeof keys_}); }

  void Encrypt(MutableBytes block) override {
    uint32_t x[4];
    for (size_t i = 0; i < 4; ++i) x[i] = LoadLittleEndian<uint32_t>(block.subspan(4 * i, 4));
    for (int i = 0; i < rounds_; ++i) {
      const std::array<uint32_t, 6>& rk = keys_[i];
      const uint32_t first = x[0];
      // The order matters: each line reads only words not yet overwritten. The old x[0] is needed
      // once more at the end, hence `first`.
      x[0] = std::rotl((x[0] ^ rk[0]) + (x[1] ^ rk[1]), 9);
      x[1] = std::rotr((x[1] ^ rk[2]) + (x[2] ^ rk[3]), 5);
      x[2] = std::rotr((x[2] ^ rk[4]) + (x[3] ^ rk[5]), 3);
      x[3] = first;
    }
    for (size_t i = 0; i < 4; ++i) StoreLittleEndian<uint32_t>(block.subspan(4 * i, 4), x[i]);
  }

 private:
  const int rounds_;
  std::array<std::array<uint32_t, 6>, 32> keys_{};
};

// An element of GF(2^128) in GCM's bit order: the first byte's high bit is the lowest term.
struct Element {
  uint64_t high = 0, low = 0;

  static Element Load(ByteView bytes) {
    return {LoadBigEndian<uint64_t>(bytes.first(8)), LoadBigEndian<uint64_t>(bytes.subspan(8, 8))};
  }
  void Store(MutableBytes bytes) const {
    StoreBigEndian<uint64_t>(bytes.first(8), high);
    StoreBigEndian<uint64_t>(bytes.subspan(8, 8), low);
  }
};

// Shift and add: bit i of x, counted from the high bit, decides whether v goes into z, and v then
// moves up one degree. All 128 steps do the same work, with 0 - bit as a mask of all ones or none.
Element Multiply(Element x, Element v) {
  Element z;
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = (i < 64 ? x.high >> (63 - i) : x.low >> (127 - i)) & 1;
    z.high ^= v.high & (0 - bit);
    z.low ^= v.low & (0 - bit);
    const uint64_t carry = v.low & 1;
    v.low = (v.low >> 1) | (v.high << 63);
    // In this bit order a right shift raises the degree. The term x^128 that drops off the end
    // comes back as 1 + x + x^2 + x^7, the bits of 0xe1.
    v.high = (v.high >> 1) ^ ((0 - carry) & 0xe100000000000000);
  }
  return z;
}

class Gcm final : public AeadCore {
 public:
  explicit Gcm(std::unique_ptr<BlockCipher> cipher) : cipher_(std::move(cipher)) {
    std::array<uint8_t, 16> zero{};
    cipher_->Encrypt(zero);
    h_ = Element::Load(zero);
  }
  ~Gcm() override { Wipe({reinterpret_cast<uint8_t*>(&h_), sizeof h_}); }

  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    BlockReader reader(plain);
    // The tag covers the ciphertext, so Count must fill `out` first, and `out` must be exactly as
    // long as the pieces together.
    Count(nonce, reader, out);
    Tag(nonce, aad, out, tag);
  }

  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    std::array<uint8_t, 16> expected;
    Tag(nonce, aad, sealed, expected);
    // Nothing is written to `out` before the tag matches, so a failure leaves it as it was.
    if (!ConstantTimeEqual(expected, tag)) return false;
    const ByteView pieces[] = {sealed};
    BlockReader reader(pieces);
    Count(nonce, reader, out);
    return true;
  }

 private:
  // The counter block for a 12-byte nonce, with the given counter.
  static std::array<uint8_t, 16> CounterBlock(ByteView nonce, uint32_t counter) {
    // Starts unset; 12 bytes of nonce and 4 of counter fill it exactly.
    std::array<uint8_t, 16> block;
    CopyBytes(block, nonce);
    StoreBigEndian<uint32_t>(MutableBytes(block).last(4), counter);
    return block;
  }

  void Count(ByteView nonce, BlockReader& reader, MutableBytes out) const {
    uint8_t* to = out.data();
    // Counter 1 is kept for the mask in Tag. A text of 20 bytes takes 16 bytes of stream from
    // counter 2 and 4 from counter 3. The rest of that block is dropped, so only the last run may
    // end inside a block.
    uint32_t counter = 2;
    for (ByteView run = reader.Next(16); !run.empty(); run = reader.Next(16)) {
      for (; !run.empty(); ++counter) {
        std::array<uint8_t, 16> stream = CounterBlock(nonce, counter);
        cipher_->Encrypt(stream);
        const size_t size = std::min<size_t>(16, run.size());
        for (size_t i = 0; i < size; ++i) to[i] = run[i] ^ stream[i];
        run = run.subspan(size);
        to += size;
      }
    }
  }

  void Absorb(Element& y, ByteView bytes) const {
    // A short last block is padded with zeros, so Tag absorbs its two inputs in separate calls. An
    // empty input leaves y unchanged.
    for (; !bytes.empty(); bytes = bytes.subspan(std::min<size_t>(16, bytes.size()))) {
      std::array<uint8_t, 16> block{};
      CopyBytes(block, bytes);
      const Element x = Element::Load(block);
      y = Multiply({y.high ^ x.high, y.low ^ x.low}, h_);
    }
  }

  void Tag(ByteView nonce, ByteView aad, ByteView ciphertext, MutableBytes tag) const {
    Element y;
    Absorb(y, aad);
    Absorb(y, ciphertext);
    // The lengths, in bits, tell apart inputs that look alike once padded: 3 bytes of aad and 5 of
    // ciphertext give 24 and 40.
    y = Multiply({y.high ^ (uint64_t{aad.size()} * 8), y.low ^ (uint64_t{ciphertext.size()} * 8)},
                 h_);
    std::array<uint8_t, 16> mask = CounterBlock(nonce, 1);
    cipher_->Encrypt(mask);
    y.Store(tag);
    for (size_t i = 0; i < 16; ++i) tag[i] ^= mask[i];
  }

  const std::unique_ptr<BlockCipher> cipher_;
  Element h_;
};

}  // namespace

std::unique_ptr<BlockCipher> NewLea(ByteView key) { return std::make_unique<Lea>(key); }

AeadCorePtr NewGcm(std::unique_ptr<BlockCipher> cipher) {
  return std::make_unique<Gcm>(std::move(cipher));
}

}  // namespace kestrune::crypto
