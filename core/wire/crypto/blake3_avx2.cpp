// This file alone is built for AVX2; it is entered only where the processor has it.
#include "core/wire/crypto/blake3_avx2.h"

#include <immintrin.h>

#include "core/wire/crypto/blake3_constants.h"
#include "core/wire/crypto/blake3_rounds.h"

namespace kestrune::crypto::blake3::avx2 {
namespace {

// Rotations by whole bytes are shuffles.
template <int kBits>
__m256i RotateRight(__m256i x) {
  // The byte shuffle works within each 128-bit half, so its index list is written twice.
  if constexpr (kBits == 16) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                            4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  } else if constexpr (kBits == 8) {
    // Words are little-endian, so taking bytes 1, 2, 3, 0 turns 0x44332211 into 0x11443322.
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                            7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  } else {
    return _mm256_or_si256(_mm256_srli_epi32(x, kBits), _mm256_slli_epi32(x, 32 - kBits));
  }
}

// The operations that the shared rounds are instantiated with; one vector holds the same state
// word of eight separate hashes.
struct Lanes8 {
  static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i Splat(uint32_t word) { return _mm256_set1_epi32(int(word)); }
  static __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  template <int kBits>
  static __m256i Rotate(__m256i x) {
    return RotateRight<kBits>(x);
  }
};

// Eight rows of eight words become eight columns.
[[gnu::always_inline]] inline void Transpose(__m256i* v) {
  // Words are interleaved in pairs, then pairs in fours. Unpacking stays within 128-bit halves, so
  // r0 holds word 0 of rows 0 to 3 in its low half and word 4 of them in its high half.
  __m256i low[4], high[4];
  for (size_t i = 0; i < 4; ++i) {
    low[i] = _mm256_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
    high[i] = _mm256_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
  }
  const __m256i r0 = _mm256_unpacklo_epi64(low[0], low[1]);
  const __m256i r1 = _mm256_unpackhi_epi64(low[0], low[1]);
  const __m256i r2 = _mm256_unpacklo_epi64(high[0], high[1]);
  const __m256i r3 = _mm256_unpackhi_epi64(high[0], high[1]);
  const __m256i r4 = _mm256_unpacklo_epi64(low[2], low[3]);
  const __m256i r5 = _mm256_unpackhi_epi64(low[2], low[3]);
  const __m256i r6 = _mm256_unpacklo_epi64(high[2], high[3]);
  const __m256i r7 = _mm256_unpackhi_epi64(high[2], high[3]);
  // Selector 0x20 joins the low halves, giving words 0 to 3 of all rows; 0x31 joins the high
  // halves, giving words 4 to 7.
  v[0] = _mm256_permute2x128_si256(r0, r4, 0x20);
  v[1] = _mm256_permute2x128_si256(r1, r5, 0x20);
  v[2] = _mm256_permute2x128_si256(r2, r6, 0x20);
  v[3] = _mm256_permute2x128_si256(r3, r7, 0x20);
  v[4] = _mm256_permute2x128_si256(r0, r4, 0x31);
  v[5] = _mm256_permute2x128_si256(r1, r5, 0x31);
  v[6] = _mm256_permute2x128_si256(r2, r6, 0x31);
  v[7] = _mm256_permute2x128_si256(r3, r7, 0x31);
}

__m256i Words(uint32_t word) { return _mm256_set1_epi32(int(word)); }

}  // namespace

bool HasAvx2() {
  // The processor is asked once, on the first call, and the answer is kept.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Each lane must point to 1024 readable bytes, with no alignment needed, and `out` must have room
// for eight values.
void HashEightChunks(const std::array<const uint8_t*, 8>& lanes, const Words8& key,
                     uint64_t first_chunk, uint32_t flags, Words8* out) {
  __m256i cv[8];
  for (size_t i = 0; i < 8; ++i) cv[i] = Words(key[i]);
  std::array<uint32_t, 8> low, high;
  // The sum is made in 64 bits before it is split, so a carry reaches the high word: from
  // 0xfffffffe, lane 2 gets low 0 and high 1.
  for (size_t lane = 0; lane < 8; ++lane) {
    low[lane] = uint32_t(first_chunk + lane);
    high[lane] = uint32_t((first_chunk + lane) >> 32);
  }
  const __m256i counter_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low.data()));
  const __m256i counter_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high.data()));
  for (size_t block = 0; block < kChunkSize / kBlockSize; ++block) {
    // Word i of every lane's block in m[i]: each half of the block is eight rows to transpose.
    __m256i m[16];
    for (size_t half = 0; half < 2; ++half) {
      for (size_t lane = 0; lane < 8; ++lane) {
        m[8 * half + lane] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(lanes[lane] + block * kBlockSize + half * 32));
      }
      Transpose(&m[8 * half]);
    }
    // Updates `cv` in place, so each block is chained to the one before and the blocks must go in
    // order.
    CompressBlockLanes<Lanes8>(cv, m, counter_low, counter_high, flags, block);
  }
  // Until here cv[i] is word i of every lane; afterwards it is the whole value of lane i, ready to
  // store in one piece.
  Transpose(cv);
  for (size_t lane = 0; lane < 8; ++lane) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[lane].data()), cv[lane]);
  }
}

void HashEightParents(const Words8* children, const Words8& key, uint32_t flags, Words8* out) {
  __m256i cv[8];
  for (size_t i = 0; i < 8; ++i) cv[i] = Words(key[i]);
  // A parent's block is its left child's value and then its right child's.
  __m256i m[16];
  for (size_t half = 0; half < 2; ++half) {
    for (size_t lane = 0; lane < 8; ++lane) {
      // Lane 3, for example, takes children[6] as words 0 to 7 and children[7] as words 8 to 15.
      m[8 * half + lane] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(children[2 * lane + half].data()));
    }
    Transpose(&m[8 * half]);
  }
  const __m256i zero = _mm256_setzero_si256();
  // Parents have counter zero and no chunk start or end flag, hence the call that takes the flags
  // as they are.
  CompressLanes<Lanes8>(cv, m, zero, zero, flags | kParent);
  Transpose(cv);
  // All sixteen children were loaded before this first write, which is what lets `out` overlap
  // them.
  for (size_t lane = 0; lane < 8; ++lane) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[lane].data()), cv[lane]);
  }
}

}  // namespace kestrune::crypto::blake3::avx2
