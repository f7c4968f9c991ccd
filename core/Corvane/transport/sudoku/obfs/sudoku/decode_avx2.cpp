// This file alone is built for AVX2; it is entered only where the processor has it.
#include "core/Corvane/transport/sudoku/obfs/sudoku/decode_avx2.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace kestrune::sudoku::avx2 {
namespace {

// For each set of eight bytes to keep: where each kept one stands, and how many there are.
struct Keep {
  std::array<std::array<uint8_t, 8>, 256> from{};
  std::array<uint8_t, 256> count{};
};
constexpr Keep kKeep = [] {
  Keep keep;
  for (size_t mask = 0; mask < 256; ++mask) {
    uint8_t at = 0;
    for (uint8_t bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) keep.from[mask][at++] = bit;
    }
    keep.count[mask] = at;
  }
  return keep;
}();

}  // namespace

size_t KeepHints(uint8_t* bytes, size_t size, uint8_t mask, uint8_t value, uint8_t extra) {
  const __m256i masks = _mm256_set1_epi8(char(mask)), values = _mm256_set1_epi8(char(value));
  const __m256i extras = _mm256_set1_epi8(char(extra)), high_half = _mm256_set1_epi8(8);
  size_t kept = 0, at = 0;
  // Each chunk is loaded before its hints are stored, at or before where it stood. The hints of
  // each eight bytes are moved to the front of their eight, within each half of the chunk, and
  // then stored one after another.
  for (; at + 32 <= size; at += 32) {
    const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
    const __m256i hint = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(chunk, masks), values),
                                         _mm256_cmpeq_epi8(chunk, extras));
    const auto bits = uint32_t(_mm256_movemask_epi8(hint));
    const uint32_t first = bits & 0xff, second = bits >> 8 & 0xff, third = bits >> 16 & 0xff,
                   fourth = bits >> 24;
    const auto from = [](uint32_t eight) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeep.from[eight].data()));
    };
    const __m256i shuffle =
        _mm256_add_epi8(_mm256_set_m128i(_mm_unpacklo_epi64(from(third), from(fourth)),
                                         _mm_unpacklo_epi64(from(first), from(second))),
                        _mm256_unpackhi_epi64(_mm256_setzero_si256(), high_half));
    const __m256i hints = _mm256_shuffle_epi8(chunk, shuffle);
    const __m128i low = _mm256_castsi256_si128(hints), high = _mm256_extracti128_si256(hints, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + kept), low);
    kept += kKeep.count[first];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + kept), _mm_unpackhi_epi64(low, low));
    kept += kKeep.count[second];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + kept), high);
    kept += kKeep.count[third];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + kept), _mm_unpackhi_epi64(high, high));
    kept += kKeep.count[fourth];
  }
  for (; at < size; ++at) {
    const uint8_t byte = bytes[at];
    bytes[kept] = byte;
    kept += size_t((byte & mask) == value || byte == extra);
  }
  return kept;
}

bool DecodeGroups(const GroupSlots& slots, const uint8_t* hints, size_t eights, uint8_t* out) {
  // A sorting network of three steps on the four bytes of each 32-bit lane: each compares the
  // bytes with those that `swap` brings beside them, and keeps the smaller where `low` is set.
  const auto sort_step = [](__m256i groups, __m256i swap, __m256i low) {
    const __m256i other = _mm256_shuffle_epi8(groups, swap);
    return _mm256_blendv_epi8(_mm256_max_epu8(groups, other), _mm256_min_epu8(groups, other), low);
  };
  const auto lanes = [](int a, int b, int c, int d) {
    return _mm256_set1_epi32(
        int(uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24));
  };
  // Shuffles work within 128 bits: each 32-bit lane's bytes stand at 4 times its place there.
  const __m256i lane_base = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0c0c0c0c, 0, 0x04040404,
                                              0x08080808, 0x0c0c0c0c);
  const __m256i swap_pairs = _mm256_add_epi8(lanes(1, 0, 3, 2), lane_base);
  const __m256i swap_halves = _mm256_add_epi8(lanes(2, 3, 0, 1), lane_base);
  const __m256i swap_middle = _mm256_add_epi8(lanes(0, 2, 1, 3), lane_base);
  const __m256i low_even = lanes(0xff, 0, 0xff, 0);
  const __m256i low_first = lanes(0xff, 0xff, 0, 0);
  const __m256i low_second = lanes(0, 0xff, 0, 0);
  const __m256i first = _mm256_set1_epi32(int(slots.multipliers[0]));
  const __m256i second = _mm256_set1_epi32(int(slots.multipliers[1]));
  const __m256i half = _mm256_set1_epi32(1 << GroupSlots::kBits);
  const __m256i rest = _mm256_set1_epi32(int(GroupSlots::kRest));
  const __m256i taken = _mm256_set1_epi32(int(GroupSlots::kTaken));
  const __m256i compared = _mm256_set1_epi32(int(GroupSlots::kRest | GroupSlots::kTaken));
  // The byte of each slot, its top byte, to bytes 0 to 3 of each 128-bit half.
  const __m256i pick =
      _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 7, 11, 15,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const auto* table = reinterpret_cast<const int*>(slots.slots);
  for (size_t eight = 0; eight < eights; ++eight, hints += 32, out += 8) {
    __m256i keys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hints));
    keys = sort_step(keys, swap_pairs, low_even);
    keys = sort_step(keys, swap_halves, low_first);
    keys = sort_step(keys, swap_middle, low_second);
    const __m256i hash_first = _mm256_mullo_epi32(keys, first);
    const __m256i hash_second = _mm256_mullo_epi32(keys, second);
    const __m256i at_first = _mm256_srli_epi32(hash_first, GroupSlots::kRestBits);
    const __m256i at_second =
        _mm256_add_epi32(_mm256_srli_epi32(hash_second, GroupSlots::kRestBits), half);
    // The slots go into their lanes one by one, which costs less than a gather of eight on the
    // processors that split a gather into many small steps; their places come out of the vectors
    // two at a time, as 64 bits.
    const auto load_four = [table](__m128i places) {
      const auto low = uint64_t(_mm_cvtsi128_si64(places));
      const auto high = uint64_t(_mm_extract_epi64(places, 1));
      __m128i found = _mm_cvtsi32_si128(table[uint32_t(low)]);
      found = _mm_insert_epi32(found, table[low >> 32], 1);
      found = _mm_insert_epi32(found, table[uint32_t(high)], 2);
      return _mm_insert_epi32(found, table[high >> 32], 3);
    };
    const __m256i in_first = _mm256_set_m128i(load_four(_mm256_extracti128_si256(at_first, 1)),
                                              load_four(_mm256_castsi256_si128(at_first)));
    const __m256i in_second = _mm256_set_m128i(load_four(_mm256_extracti128_si256(at_second, 1)),
                                               load_four(_mm256_castsi256_si128(at_second)));
    const __m256i is_first =
        _mm256_cmpeq_epi32(_mm256_and_si256(in_first, compared),
                           _mm256_or_si256(_mm256_and_si256(hash_first, rest), taken));
    const __m256i is_second =
        _mm256_cmpeq_epi32(_mm256_and_si256(in_second, compared),
                           _mm256_or_si256(_mm256_and_si256(hash_second, rest), taken));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(is_first, is_second))) != 0xff) {
      return false;
    }
    const __m256i picked =
        _mm256_shuffle_epi8(_mm256_blendv_epi8(in_second, in_first, is_first), pick);
    const uint64_t both = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(picked))) |
                          uint64_t(uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(picked, 1))))
                              << 32;
    std::memcpy(out, &both, 8);
  }
  return true;
}

}  // namespace kestrune::sudoku::avx2
