// Counter mode on VAES: each instruction runs a round on two blocks, and sixteen blocks are under
// way at once. This file alone is built for those instructions; it is entered only where the
// processor has them (HasWideAesInstructions in aead_core.h).
#include "core/wire/crypto/aes_ctr_wide.h"

#include <immintrin.h>

namespace kestrune::crypto {
namespace {

__m256i Load(const unsigned char* from) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}
void Store(unsigned char* to, __m256i blocks) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), blocks);
}

// `kWide` registers of two blocks each from the counter `counter` (its count's bytes turned around,
// in both halves, the upper half one ahead), which moves on by 2 * kWide.
template <int kRounds, int kWide>
void Pass(const __m256i (&keys)[kRounds + 1], __m256i& counter, const unsigned char* in,
          unsigned char* out) {
  const __m256i swap = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12, 0, 1,
                                        2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12);
  __m256i b[kWide];
#pragma GCC unroll 8
  for (int i = 0; i < kWide; ++i) {
    const __m256i step = _mm256_setr_epi32(0, 0, 0, 2 * i, 0, 0, 0, 2 * i);
    b[i] = _mm256_xor_si256(_mm256_shuffle_epi8(_mm256_add_epi32(counter, step), swap), keys[0]);
  }
  counter = _mm256_add_epi32(counter, _mm256_setr_epi32(0, 0, 0, 2 * kWide, 0, 0, 0, 2 * kWide));
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; ++r) {
    const __m256i round_key = keys[r];
#pragma GCC unroll 8
    for (int i = 0; i < kWide; ++i) b[i] = _mm256_aesenc_epi128(b[i], round_key);
  }
#pragma GCC unroll 8
  for (int i = 0; i < kWide; ++i) {
    b[i] = _mm256_aesenclast_epi128(b[i], keys[kRounds]);
    Store(out + 32 * i, _mm256_xor_si256(b[i], Load(in + 32 * i)));
  }
}

template <int kRounds>
void Ctr32(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
           const unsigned char ivec[16]) {
  const __m128i* round_keys = static_cast<const __m128i*>(key);
  __m256i keys[kRounds + 1];
#pragma GCC unroll 15
  for (int r = 0; r <= kRounds; ++r) keys[r] = _mm256_broadcastsi128_si256(round_keys[r]);
  const __m128i swap = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12);
  const __m128i first =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ivec)), swap);
  __m256i counter = _mm256_add_epi32(_mm256_broadcastsi128_si256(first),
                                     _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1));
  for (; blocks >= 16; blocks -= 16, in += 256, out += 256)
    Pass<kRounds, 8>(keys, counter, in, out);
  // What is left, in at most three passes of fewer registers and a last lone block.
  if (blocks >= 8) {
    Pass<kRounds, 4>(keys, counter, in, out);
    blocks -= 8, in += 128, out += 128;
  }
  if (blocks >= 4) {
    Pass<kRounds, 2>(keys, counter, in, out);
    blocks -= 4, in += 64, out += 64;
  }
  if (blocks >= 2) {
    Pass<kRounds, 1>(keys, counter, in, out);
    blocks -= 2, in += 32, out += 32;
  }
  if (blocks == 1) {
    __m128i block =
        _mm_xor_si128(_mm_shuffle_epi8(_mm256_castsi256_si128(counter), swap), round_keys[0]);
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; ++r) block = _mm_aesenc_si128(block, round_keys[r]);
    block = _mm_aesenclast_si128(block, round_keys[kRounds]);
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(block, text));
  }
}

}  // namespace

Ctr32Function WideCtr32(int rounds) { return rounds == 10 ? Ctr32<10> : Ctr32<14>; }

}  // namespace kestrune::crypto
