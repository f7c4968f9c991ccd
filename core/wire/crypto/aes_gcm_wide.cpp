// AES-GCM on VAES and VPCLMULQDQ. Counter mode runs a round on two blocks an instruction with
// sixteen blocks under way; GHASH multiplies two blocks an instruction and sums sixteen products
// by the powers of H before it reduces once. This file alone is built for those instructions; it
// is entered only where the processor has them (HasWideAesInstructions).
//
// GHASH works on blocks with their bytes turned around, so that the first bit of a block is the
// top bit of a register; the product of two such values is then the field's product times x, and
// the powers of H are kept times x^-1 to make up for it.
#include "core/wire/crypto/aes_gcm_wide.h"

#include <immintrin.h>

#include <array>

#include "core/wire/crypto/aes_rounds.h"
#include "core/wire/crypto/block_reader.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {
namespace {

__m128i Load(const uint8_t* from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}
void Store(uint8_t* to, __m128i block) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block); }
__m256i Load2(const void* from) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}
void Store2(uint8_t* to, __m256i blocks) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), blocks);
}
__m256i Both(__m128i block) { return _mm256_broadcastsi128_si256(block); }

struct TwoBlocks {
  using V = __m256i;
  static V Round(V blocks, V key) { return _mm256_aesenc_epi128(blocks, key); }
  static V LastRound(V blocks, V key) { return _mm256_aesenclast_epi128(blocks, key); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Load(const uint8_t* from) { return Load2(from); }
  static void Store(uint8_t* to, V blocks) { Store2(to, blocks); }
};

// The orders that turn a block's bytes around, and its count's four bytes alone, to add to it and
// back.
__m128i ReverseOrder() {
  return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}
__m128i CountOrder() { return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12); }
__m128i Reverse(__m128i block) { return _mm_shuffle_epi8(block, ReverseOrder()); }
__m256i Reverse(__m256i blocks) { return _mm256_shuffle_epi8(blocks, Both(ReverseOrder())); }
__m128i SwapCount(__m128i block) { return _mm_shuffle_epi8(block, CountOrder()); }
__m256i SwapCount(__m256i blocks) { return _mm256_shuffle_epi8(blocks, Both(CountOrder())); }

// A product of 256 bits before reduction, in the three parts of the schoolbook product: `lo` and
// `hi` at its two ends and `mi` 64 bits up from `lo`.
struct Wide {
  __m128i lo, mi, hi;
};
struct Wide2 {
  __m256i lo = _mm256_setzero_si256(), mi = lo, hi = lo;

  // Karatsuba's way, three multiplications for four: `mi` sums the products of the XORs of each
  // operand's two words, `b_words` those of `b`, and Fold takes `lo` and `hi` back out of it.
  void Add(__m256i a, __m256i b, __m256i b_words) {
    lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(a, b, 0x00));
    hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(a, b, 0x11));
    const __m256i a_words = _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4e));
    mi = _mm256_xor_si256(mi, _mm256_clmulepi64_epi128(a_words, b_words, 0x00));
  }
  // The sum of the two halves.
  Wide Fold() const {
    const auto sum = [](__m256i v) {
      return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    };
    const __m128i l = sum(lo), h = sum(hi);
    return {l, _mm_xor_si128(sum(mi), _mm_xor_si128(l, h)), h};
  }
};

void Add(Wide& w, __m128i a, __m128i b) {
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.mi = _mm_xor_si128(
      w.mi, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
}

// Folds the product's low 128 bits, the terms of x^128 and up, into its high ones, 64 at a time:
// x^128 is x^7 + x^2 + x + 1, which in this order of bits is the constant's top word.
__m128i Reduce(const Wide& w) {
  const __m128i poly = _mm_set_epi64x(int64_t(0xc200000000000000), 1);
  __m128i mi = _mm_xor_si128(
      w.mi, _mm_xor_si128(_mm_shuffle_epi32(w.lo, 0x4e), _mm_clmulepi64_si128(w.lo, poly, 0x10)));
  return _mm_xor_si128(
      w.hi, _mm_xor_si128(_mm_shuffle_epi32(mi, 0x4e), _mm_clmulepi64_si128(mi, poly, 0x10)));
}

__m128i Multiply(__m128i a, __m128i b) {
  Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  Add(w, a, b);
  return Reduce(w);
}

constexpr size_t kAggregate = 16;  // blocks summed before one reduction

// GHASH from `y` over 16 blocks. `powers[i]` is H^(16 - i) times x^-1, and `powers[16 + i]` the
// XOR of its two words.
__m128i Ghash16(const __m128i* powers, __m128i y, const uint8_t* data) {
  Wide2 sum;
  sum.Add(_mm256_xor_si256(Reverse(Load2(data)), _mm256_set_m128i(_mm_setzero_si128(), y)),
          Load2(powers), Load2(powers + kAggregate));
#pragma GCC unroll 8
  for (size_t i = 2; i < kAggregate; i += 2) {
    sum.Add(Reverse(Load2(data + 16 * i)), Load2(powers + i), Load2(powers + kAggregate + i));
  }
  return Reduce(sum.Fold());
}

// GHASH from `y` over `blocks` whole blocks; the n blocks of a run shorter than 16 take the last n
// of the powers.
__m128i Ghash(const __m128i* powers, __m128i y, const uint8_t* data, size_t blocks) {
  for (; blocks >= kAggregate; blocks -= kAggregate, data += 16 * kAggregate) {
    y = Ghash16(powers, y, data);
  }
  if (blocks == 0) return y;
  const __m128i* p = powers + (kAggregate - blocks);
  Wide2 sum;
  size_t i = 0;
  if (blocks >= 2) {
    sum.Add(_mm256_xor_si256(Reverse(Load2(data)), _mm256_set_m128i(_mm_setzero_si128(), y)),
            Load2(p), Load2(p + kAggregate));
    for (i = 2; i + 2 <= blocks; i += 2) {
      sum.Add(Reverse(Load2(data + 16 * i)), Load2(p + i), Load2(p + kAggregate + i));
    }
  }
  Wide w = sum.Fold();
  if (i < blocks) {
    __m128i last = Reverse(Load(data + 16 * i));
    if (i == 0) last = _mm_xor_si128(last, y);
    Add(w, last, p[i]);
  }
  return Reduce(w);
}

// `kWide` registers of two blocks each from `counter` (its count's bytes turned around, the upper
// half one ahead), which moves on by 2 * kWide.
template <int kRounds, int kWide>
void Pass(const __m256i* keys, __m256i& counter, const uint8_t* in, uint8_t* out) {
  __m256i b[kWide];
#pragma GCC unroll 8
  for (int i = 0; i < kWide; ++i) {
    const __m256i step = _mm256_setr_epi32(0, 0, 0, 2 * i, 0, 0, 0, 2 * i);
    b[i] = _mm256_xor_si256(SwapCount(_mm256_add_epi32(counter, step)), keys[0]);
  }
  counter = _mm256_add_epi32(counter, _mm256_setr_epi32(0, 0, 0, 2 * kWide, 0, 0, 0, 2 * kWide));
  RoundsOverText<TwoBlocks, kRounds>(b, keys, in, out);
}

template <int kRounds>
__m128i EncryptBlock(const __m256i* keys, __m128i block) {
  block = _mm_xor_si128(block, _mm256_castsi256_si128(keys[0]));
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; ++r)
    block = _mm_aesenc_si128(block, _mm256_castsi256_si128(keys[r]));
  return _mm_aesenclast_si128(block, _mm256_castsi256_si128(keys[kRounds]));
}

// Counter mode over `blocks` whole blocks from `counter`, whose count's bytes are turned around and
// which moves on by `blocks`; the count wraps by itself, as GCM's does.
template <int kRounds>
void Ctr32(const __m256i* keys, __m128i& counter, const uint8_t* in, uint8_t* out, size_t blocks) {
  __m256i pair = _mm256_add_epi32(Both(counter), _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1));
  for (; blocks >= 16; blocks -= 16, in += 256, out += 256) Pass<kRounds, 8>(keys, pair, in, out);
  // What is left, in at most three passes of fewer registers and a last lone block.
  if (blocks >= 8) {
    Pass<kRounds, 4>(keys, pair, in, out);
    blocks -= 8, in += 128, out += 128;
  }
  if (blocks >= 4) {
    Pass<kRounds, 2>(keys, pair, in, out);
    blocks -= 4, in += 64, out += 64;
  }
  if (blocks >= 2) {
    Pass<kRounds, 1>(keys, pair, in, out);
    blocks -= 2, in += 32, out += 32;
  }
  counter = _mm256_castsi256_si128(pair);
  if (blocks == 1) {
    Store(out, _mm_xor_si128(EncryptBlock<kRounds>(keys, SwapCount(counter)), Load(in)));
    counter = _mm_add_epi32(counter, _mm_setr_epi32(0, 0, 0, 1));
  }
}

// Counter mode and GHASH over `groups` runs of 16 blocks in one pass, so that the AES rounds and
// the multiplications run side by side: sealing hashes each group while the next is encrypted,
// opening hashes each before it is decrypted. `counter` moves on as in Ctr32.
template <int kRounds, bool kSeal>
__m128i Stitched(const __m256i* keys, const __m128i* powers, __m128i& counter, __m128i y,
                 const uint8_t* in, uint8_t* out, size_t groups) {
  __m256i pair = _mm256_add_epi32(Both(counter), _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1));
  if (kSeal) {
    Pass<kRounds, 8>(keys, pair, in, out);
    for (size_t g = 1; g < groups; ++g) {
      Pass<kRounds, 8>(keys, pair, in + 256 * g, out + 256 * g);
      y = Ghash16(powers, y, out + 256 * (g - 1));
    }
    y = Ghash16(powers, y, out + 256 * (groups - 1));
  } else {
    for (size_t g = 0; g < groups; ++g) {
      y = Ghash16(powers, y, in + 256 * g);
      Pass<kRounds, 8>(keys, pair, in + 256 * g, out + 256 * g);
    }
  }
  counter = _mm256_castsi256_si128(pair);
  return y;
}

template <int kRounds>
class WideAesGcm final : public AeadCore {
 public:
  explicit WideAesGcm(std::span<const uint8_t> round_keys) {
    for (int r = 0; r <= kRounds; ++r) keys_[r] = Both(Load(round_keys.data() + 16 * r));
    // H, times x^-1: shifted up a bit, the bit shifted out coming back as x^-1.
    const __m128i h = Reverse(EncryptBlock<kRounds>(keys_, _mm_setzero_si128()));
    const __m128i carry = _mm_srli_epi64(h, 63);
    __m128i h1 = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(carry, 8));
    const __m128i top =
        _mm_shuffle_epi32(_mm_sub_epi32(_mm_setzero_si128(), _mm_srli_epi32(h, 31)), 0xff);
    h1 = _mm_xor_si128(h1, _mm_and_si128(top, _mm_set_epi64x(int64_t(0xc200000000000000), 1)));
    // Multiplying by H^n times x^-1 gives H^(n+1) times x^-1.
    powers_[kAggregate - 1] = h1;
    for (size_t i = kAggregate - 1; i > 0; --i) powers_[i - 1] = Multiply(powers_[i], h1);
    for (size_t i = 0; i < kAggregate; ++i) {
      powers_[kAggregate + i] = _mm_xor_si128(powers_[i], _mm_shuffle_epi32(powers_[i], 0x4e));
    }
  }
  ~WideAesGcm() override {
    Wipe({reinterpret_cast<uint8_t*>(keys_), sizeof keys_});
    Wipe({reinterpret_cast<uint8_t*>(powers_), sizeof powers_});
  }
  WideAesGcm(const WideAesGcm&) = delete;
  WideAesGcm& operator=(const WideAesGcm&) = delete;

  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    BlockReader reader(plain);
    Store(tag.data(), Run<true>(nonce, aad, reader, out));
  }

  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    const ByteView pieces[] = {sealed};
    BlockReader reader(pieces);
    std::array<uint8_t, 16> expected;
    Store(expected.data(), Run<false>(nonce, aad, reader, out));
    return ConstantTimeEqual(expected, tag);
  }

 private:
  // Encrypts (kSeal) or decrypts the message into `out` and gives the tag, GHASH taking each block
  // of ciphertext before the block is overwritten.
  template <bool kSeal>
  __m128i Run(ByteView nonce, ByteView aad, BlockReader& reader, MutableBytes out) {
    std::array<uint8_t, 16> block{};
    CopyBytes(MutableBytes(block).first(12), nonce);
    block[15] = 1;
    const __m128i first = Load(block.data());
    __m128i counter = _mm_add_epi32(SwapCount(first), _mm_setr_epi32(0, 0, 0, 1));

    __m128i y = HashTail(Ghash(powers_, _mm_setzero_si128(), aad.data(), aad.size() / 16),
                         aad.last(aad.size() % 16));
    uint8_t* to = out.data();
    for (ByteView run = reader.Next(16); !run.empty(); run = reader.Next(16)) {
      const uint8_t* from = run.data();
      if (const size_t groups = run.size() / 256) {
        y = Stitched<kRounds, kSeal>(keys_, powers_, counter, y, from, to, groups);
        from += 256 * groups, to += 256 * groups;
      }
      if (const size_t blocks = run.size() % 256 / 16) {
        if (!kSeal) y = Ghash(powers_, y, from, blocks);
        Ctr32<kRounds>(keys_, counter, from, to, blocks);
        if (kSeal) y = Ghash(powers_, y, to, blocks);
        from += 16 * blocks, to += 16 * blocks;
      }
      if (const size_t rest = run.size() % 16) {
        if (!kSeal) y = HashTail(y, ByteView(from, rest));
        block.fill(0);
        CopyBytes(block, ByteView(from, rest));
        const __m128i text = Load(block.data());
        Store(block.data(), _mm_xor_si128(text, EncryptBlock<kRounds>(keys_, SwapCount(counter))));
        if (kSeal) y = HashTail(y, ByteView(block.data(), rest));
        CopyBytes(MutableBytes(to, rest), block);
        to += rest;
      }
    }
    const auto bits = [](size_t bytes) { return int64_t(uint64_t(bytes) * 8); };
    y = Multiply(_mm_xor_si128(y, _mm_set_epi64x(bits(aad.size()), bits(out.size()))),
                 powers_[kAggregate - 1]);
    Wipe(block);
    return _mm_xor_si128(Reverse(y), EncryptBlock<kRounds>(keys_, first));
  }

  // GHASH from `y` over fewer than 16 bytes, padded with zeros.
  __m128i HashTail(__m128i y, ByteView rest) const {
    if (rest.empty()) return y;
    std::array<uint8_t, 16> block{};
    CopyBytes(block, rest);
    return Multiply(_mm_xor_si128(y, Reverse(Load(block.data()))), powers_[kAggregate - 1]);
  }

  __m256i keys_[kRounds + 1];
  __m128i powers_[2 * kAggregate];  // as Ghash takes them
};

}  // namespace

AeadCorePtr NewWideAesGcm(std::span<const uint8_t> round_keys) {
  if (round_keys.size() == 16 * 11) return std::make_unique<WideAesGcm<10>>(round_keys);
  return std::make_unique<WideAesGcm<14>>(round_keys);
}

}  // namespace kestrune::crypto
