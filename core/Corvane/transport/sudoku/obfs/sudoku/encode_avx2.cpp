// This file alone is built for AVX2; it is entered only where the processor has it.
#include "core/Corvane/transport/sudoku/obfs/sudoku/encode_avx2.h"

#include <immintrin.h>

#include <array>
#include <bit>

namespace kestrune::sudoku::avx2 {
namespace {

// SudokuRand's, whose header this file leaves out so that nothing inline is built here for AVX2.
constexpr uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;
// Each of a block's eight chains makes this many outputs, one after another.
constexpr size_t kChainLength = kBlock / 8;

constexpr uint64_t Step(uint64_t state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state;
}

// A step is linear over the bits of the state, and so are `steps` of them: the jump over them is
// the XOR of the jumps of the state's nibbles, looked up.
using JumpTable = std::array<std::array<uint64_t, 16>, 16>;
constexpr JumpTable MakeJump(size_t steps) {
  std::array<uint64_t, 64> columns{};
  for (size_t bit = 0; bit < 64; ++bit) {
    uint64_t state = uint64_t{1} << bit;
    for (size_t i = 0; i < steps; ++i) state = Step(state);
    columns[bit] = state;
  }
  JumpTable jump{};
  for (size_t nibble = 0; nibble < 16; ++nibble) {
    for (size_t value = 0; value < 16; ++value) {
      for (size_t bit = 0; bit < 4; ++bit) {
        if (value & (1 << bit)) jump[nibble][value] ^= columns[4 * nibble + bit];
      }
    }
  }
  return jump;
}
// From one chain's start to the next, and to the one four chains on.
constexpr JumpTable kChainJump = MakeJump(kChainLength);
constexpr JumpTable kFourChainsJump = MakeJump(4 * kChainLength);

uint64_t Jump(const JumpTable& table, uint64_t state) {
  uint64_t jumped = 0;
#pragma GCC unroll 16
  for (size_t nibble = 0; nibble < 16; ++nibble)
    jumped ^= table[nibble][(state >> (4 * nibble)) & 15];
  return jumped;
}

__m256i StepLanes(__m256i s) {
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
  s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
  return _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
}

// The low 64 bits of each lane times the multiplier, from 32-bit products.
__m256i Scramble(__m256i s) {
  const __m256i low = _mm256_set1_epi64x(int64_t(kMultiplier & 0xffffffff));
  const __m256i high = _mm256_set1_epi64x(int64_t(kMultiplier >> 32));
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(s, 32), low), _mm256_mul_epu32(s, high));
  return _mm256_add_epi64(_mm256_mul_epu32(s, low), _mm256_slli_epi64(cross, 32));
}

// Four steps of four chains, one chain to a lane, stored as each chain's four outputs in a row.
void StoreTransposed(const __m256i (&steps)[4], uint64_t* out) {
  const __m256i a = _mm256_unpacklo_epi64(steps[0], steps[1]);
  const __m256i b = _mm256_unpackhi_epi64(steps[0], steps[1]);
  const __m256i c = _mm256_unpacklo_epi64(steps[2], steps[3]);
  const __m256i d = _mm256_unpackhi_epi64(steps[2], steps[3]);
  const auto store = [&](size_t chain, __m256i row) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + chain * kChainLength), row);
  };
  store(0, _mm256_permute2x128_si256(a, c, 0x20));
  store(1, _mm256_permute2x128_si256(b, d, 0x20));
  store(2, _mm256_permute2x128_si256(a, c, 0x31));
  store(3, _mm256_permute2x128_si256(b, d, 0x31));
}

// The high 32 bits of each 32-bit lane's product.
__m256i MultiplyHigh(__m256i a, __m256i b) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(a, b), 32);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(even, odd, 0xaa);
}

// Where a unit's bytes go for each set of padded places: its hints are bytes 0 to 3, the padding
// before the group and before each hint bytes 8 to 12. Both are found at 16 times the set, the
// shuffle's offset, so that the fast loop takes that once for both.
struct Compaction {
  std::array<std::array<uint8_t, 16>, 32> shuffle{};
  std::array<uint8_t, 16 * 32> length{};  // at 16 times the set

  const __m128i* Shuffle(size_t offset) const {
    return reinterpret_cast<const __m128i*>(shuffle.data()->data() + offset);
  }
};
constexpr Compaction kCompaction = [] {
  Compaction table;
  for (size_t mask = 0; mask < 32; ++mask) {
    std::array<uint8_t, 16>& shuffle = table.shuffle[mask];
    shuffle.fill(0x80);
    size_t at = 0;
    if (mask & 1) shuffle[at++] = 8;
    for (uint8_t hint = 0; hint < 4; ++hint) {
      if (mask & (2u << hint)) shuffle[at++] = uint8_t(9 + hint);
      shuffle[at++] = hint;
    }
    table.length[16 * mask] = uint8_t(at);
  }
  return table;
}();

// The draws of the planning pass, taken in order from the generator's outputs as SudokuRand takes
// them: a 32-bit draw takes an output's high half and then its low half, and a 64-bit draw a
// whole output, passing over a low half left.
struct Draws {
  const uint64_t* outputs;
  size_t halves;  // drawn so far

  uint32_t Uint32() {
    const uint64_t output = outputs[halves / 2];
    return uint32_t(halves++ % 2 == 1 ? output : output >> 32);
  }
  uint64_t Uint64() {
    halves = (halves + 1) & ~size_t{1};
    halves += 2;
    return outputs[halves / 2 - 1];
  }
};

// The draws of one byte from wherever `draws` stands, as a byte's two outputs that draw no more:
// the first holds the two 32-bit draws, high half first, and each place of the second whose draw
// equals the threshold's top bits draws again and takes, instead, one below them or one above.
template <int kDecide>
void PlanByte(Draws& draws, uint32_t top, uint32_t rest, uint64_t* pair) {
  const uint32_t first = draws.Uint32();
  pair[0] = uint64_t(first) << 32 | draws.Uint32();
  uint64_t bits = draws.Uint64();
  for (int place = 0; place < 5; ++place) {
    const int at = place * 12;
    if (((bits >> at) & ((1u << kDecide) - 1)) != top) continue;
    const uint32_t draw = (draws.Uint32() >> kDecide) < rest ? top - 1 : top + 1;
    bits = (bits & ~(uint64_t((1u << kDecide) - 1) << at)) | uint64_t(draw) << at;
  }
  pair[1] = bits;
}

}  // namespace

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

uint64_t Generate(uint64_t state, uint64_t* out) {
  // Each jump waits on the one it starts from: the fifth chain's start is a jump from the
  // first's, and the others follow the first and the fifth side by side.
  std::array<uint64_t, 8> starts;
  starts[0] = state;
  starts[4] = Jump(kFourChainsJump, state);
  for (size_t chain = 1; chain < 4; ++chain) {
    starts[chain] = Jump(kChainJump, starts[chain - 1]);
    starts[chain + 4] = Jump(kChainJump, starts[chain + 3]);
  }
  __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(starts.data()));
  __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(starts.data() + 4));
  for (size_t step = 0; step < kChainLength; step += 4) {
    // Unrolled, so that the steps' outputs stay in registers until they are stored.
    __m256i a[4], b[4];
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
      first = StepLanes(first);
      second = StepLanes(second);
      a[i] = Scramble(first);
      b[i] = Scramble(second);
    }
    StoreTransposed(a, out + step);
    StoreTransposed(b, out + 4 * kChainLength + step);
  }
  // The last chain ends where the next block starts.
  return uint64_t(_mm256_extract_epi64(second, 3));
}

template <int kDecide>
size_t Plan(const uint64_t* outputs, size_t count, size_t bytes, uint32_t top, uint32_t rest,
            uint64_t* pairs, size_t& halves) {
  // A byte's five draws, at bits 0, 12, 24, 36 and 48, and the bit above each.
  constexpr uint64_t kDraws = ((uint64_t{1} << kDecide) - 1) * 0x0001001001001001;
  constexpr uint64_t kAbove = (uint64_t{1} << kDecide) * 0x0001001001001001;
  const __m256i draws_mask = _mm256_set1_epi64x(int64_t(kDraws));
  const __m256i above = _mm256_set1_epi64x(int64_t(kAbove));
  const __m256i tops = _mm256_set1_epi64x(int64_t(top * 0x0001001001001001));
  Draws draws{outputs, 0};
  size_t planned = 0;
  while (planned < bytes && 2 * count - draws.halves >= 2 * kPlanOutputs) {
    if (draws.halves % 2 == 0 && bytes - planned >= 4) {
      // Four bytes at a whole output: a draw that equals the top bits is zero after the XOR, and
      // only a zero draw leaves the bit above it clear when all ones are added.
      const uint64_t* at = outputs + draws.halves / 2;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4));
      const __m256i sums = _mm256_add_epi64(
          _mm256_and_si256(_mm256_xor_si256(_mm256_unpackhi_epi64(a, b), tops), draws_mask),
          draws_mask);
      // A bit for each of the bytes 0 2 1 3 that draws no more.
      const auto plain = uint32_t(_mm256_movemask_pd(
          _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(sums, above), above))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 2 * planned), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 2 * planned + 4), b);
      // Most often all four, a branch that the processor foresees rather than waits for.
      if (plain == 15) [[likely]] {
        draws.halves += 16;
        planned += 4;
        continue;
      }
      // The bytes before the first that draws again, in order.
      const uint32_t in_order = (plain & 1) | (plain >> 1 & 2) | (plain << 1 & 4);
      const auto clean = size_t(std::countr_one(in_order));
      draws.halves += 4 * clean;
      planned += clean;
    }
    PlanByte<kDecide>(draws, top, rest, pairs + 2 * planned);
    ++planned;
  }
  halves = draws.halves;
  return planned;
}

template size_t Plan<7>(const uint64_t*, size_t, size_t, uint32_t, uint32_t, uint64_t*, size_t&);

template <int kChoose>
size_t EncodeRun(const EncoderTables& tables, const uint64_t* outputs, size_t count,
                 const uint8_t* payload, size_t size, uint8_t*& next_out, size_t& halves) {
  constexpr int kDecide = 12 - kChoose;
  uint8_t* next = next_out;
  const __m256i top = _mm256_set1_epi8(char(tables.top));
  const __m256i decide_mask = _mm256_set1_epi8(char((1 << kDecide) - 1));
  const __m256i choose_mask = _mm256_set1_epi8(char((1 << kChoose) - 1));
  // A byte's five places draw from bits 0, 12, 24, 36 and 48 of its second output: the places
  // of a lane's two bytes go to bytes 0 to 4 and 8 to 12, from the output and from it shifted by
  // four, so that each place's draw starts a byte.
  const __m256i from_whole =
      _mm256_setr_epi8(0, -1, 3, -1, 6, -1, -1, -1, 8, -1, 11, -1, 14, -1, -1, -1, 0, -1, 3, -1, 6,
                       -1, -1, -1, 8, -1, 11, -1, 14, -1, -1, -1);
  const __m256i from_shifted =
      _mm256_setr_epi8(-1, 1, -1, 4, -1, -1, -1, -1, -1, 9, -1, 12, -1, -1, -1, -1, -1, 1, -1, 4,
                       -1, -1, -1, -1, -1, 9, -1, 12, -1, -1, -1, -1);
  const __m256i pool_low =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.pool)));
  const __m256i pool_high = kChoose == 5 ? _mm256_broadcastsi128_si256(_mm_loadu_si128(
                                               reinterpret_cast<const __m128i*>(tables.pool + 16)))
                                         : pool_low;
  const __m256i lane_bytes = _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0c0c0c0c, 0, 0x04040404,
                                               0x08080808, 0x0c0c0c0c);
  const auto* many_bits = reinterpret_cast<const __m128i*>(tables.many);
  const __m256i many_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(many_bits));
  const __m256i many_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(many_bits + 1));
  const __m256i sevens = _mm256_set1_epi32(7);
  const __m256i twelve = _mm256_set1_epi32(12), all_128 = _mm256_set1_epi32(128);
  const __m256i orders[3] = {
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables.orders)),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables.orders + 8)),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables.orders + 16))};
  const __m128i spread = _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  constexpr uint32_t kPlaces = 0x1f1f1f1f;

  // Padded places, places at the threshold's top, and padding bytes of the four bytes whose
  // second outputs `y` holds.
  struct Padding {
    uint32_t padded, edge;
    __m256i bytes;
  };
  const auto pad = [&](__m256i y) {
    const auto pick = [&](__m256i whole, __m256i shifted) {
      return _mm256_or_si256(_mm256_shuffle_epi8(whole, from_whole),
                             _mm256_shuffle_epi8(shifted, from_shifted));
    };
    const __m256i draw = _mm256_and_si256(pick(y, _mm256_srli_epi64(y, 4)), decide_mask);
    const __m256i choice = _mm256_and_si256(
        pick(_mm256_srli_epi64(y, kDecide), _mm256_srli_epi64(y, kDecide + 4)), choose_mask);
    const __m256i below = _mm256_cmpeq_epi8(_mm256_subs_epu8(top, draw), _mm256_setzero_si256());
    Padding padding;
    padding.padded = ~uint32_t(_mm256_movemask_epi8(below)) & kPlaces;
    padding.edge = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(draw, top))) & kPlaces;
    padding.bytes = _mm256_shuffle_epi8(pool_low, choice);
    if constexpr (kChoose == 5) {
      padding.bytes = _mm256_blendv_epi8(padding.bytes, _mm256_shuffle_epi8(pool_high, choice),
                                         _mm256_slli_epi16(choice, 3));
    }
    return padding;
  };

  // One byte as the plain loop draws for it, from wherever `draws` stands, its hints and padding
  // put together as the fast loop's units are.
  const auto encode_one = [&](Draws& draws, uint8_t byte) {
    const uint32_t encodings = (tables.many[byte / 8] >> (byte % 8)) & 1 ? 128 : 12;
    const uint32_t index = uint32_t((uint64_t(draws.Uint32()) * encodings) >> 32);
    const uint32_t order = tables.orders[(uint64_t(draws.Uint32()) * 24) >> 32];
    const uint32_t group = tables.groups[128 * size_t(byte) + index];
    // The places as the fast loop finds them, and those at `top` drawn again in their order.
    const Padding places = pad(_mm256_zextsi128_si256(_mm_cvtsi64_si128(int64_t(draws.Uint64()))));
    uint32_t padded = places.padded & 31;
    for (uint32_t edge = places.edge & 31; edge != 0; edge &= edge - 1) {
      if ((draws.Uint32() >> kDecide) < tables.rest) padded |= edge & -edge;
    }
    const __m128i hints =
        _mm_shuffle_epi8(_mm_cvtsi32_si128(int(group)), _mm_cvtsi32_si128(int(order)));
    const __m128i unit = _mm_unpacklo_epi64(hints, _mm256_castsi256_si128(places.bytes));
    const __m128i shuffle = _mm_loadu_si128(kCompaction.Shuffle(16 * padded));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(next), _mm_shuffle_epi8(unit, shuffle));
    next += kCompaction.length[16 * padded];
  };
  // The most halves that a byte draws: from a low half, two 32-bit draws, a whole output after
  // the low half that they leave, and a draw again at each of five places.
  constexpr size_t kByteHalves = 1 + 1 + 3 + 5;

  // The groups of the eight bytes at `bytes_at`, whose first outputs `x01` and `x23` hold as the
  // lanes of bytes 0 2 | 1 3 and 4 6 | 5 7: the group at Intn(count) of each byte's encodings, the
  // count being the byte's bit in `many`, found by shuffles of its 32 bytes.
  const auto groups_of = [&](__m256i x01, __m256i x23, const uint8_t* bytes_at) {
    // The high halves of the bytes' first outputs, as the lanes of bytes 0 2 4 6 | 1 3 5 7.
    const __m256i x_high = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(x01), _mm256_castsi256_ps(x23), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i bytes = _mm256_cvtepu8_epi32(
        _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes_at)), spread));
    const __m256i quarter = _mm256_srli_epi32(bytes, 3);
    const __m256i many_byte =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(many_low, quarter),
                           _mm256_shuffle_epi8(many_high, quarter), _mm256_slli_epi32(quarter, 3));
    // The byte's bit, at the top of its lane.
    const __m256i many =
        _mm256_slli_epi32(_mm256_srlv_epi32(many_byte, _mm256_and_si256(bytes, sevens)), 31);
    const __m256i counts = _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(twelve), _mm256_castsi256_ps(all_128), _mm256_castsi256_ps(many)));
    const __m256i index =
        _mm256_add_epi32(_mm256_slli_epi32(bytes, 7), MultiplyHigh(x_high, counts));
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(tables.groups), index, 4);
  };

  size_t done = 0, drawn = 0;  // bytes, and whole outputs
  while (size - done >= 8 && count - drawn >= 16) {
    const auto load = [&](size_t at) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(outputs + drawn + at));
    };
    const __m256i r0 = load(0), r1 = load(4), r2 = load(8), r3 = load(12);
    // Lanes of bytes 0 2 | 1 3 and 4 6 | 5 7, and as 32-bit lanes 0 2 4 6 | 1 3 5 7.
    const __m256i x01 = _mm256_unpacklo_epi64(r0, r1), y01 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i x23 = _mm256_unpacklo_epi64(r2, r3), y23 = _mm256_unpackhi_epi64(r2, r3);
    const __m256i group = groups_of(x01, x23, payload + done);
    const __m256 xa = _mm256_castsi256_ps(x01), xb = _mm256_castsi256_ps(x23);
    const __m256i x_low = _mm256_castps_si256(_mm256_shuffle_ps(xa, xb, _MM_SHUFFLE(2, 0, 2, 0)));
    // In the order at Intn(24): a permute takes the index's low three bits, and its bits 3 and 4,
    // moved to the top of each lane, choose between the three eights.
    const __m256i order_index = MultiplyHigh(x_low, _mm256_set1_epi32(24));
    const auto choose = [&](__m256i below, __m256i above, int bit) {
      return _mm256_castps_si256(
          _mm256_blendv_ps(_mm256_castsi256_ps(below), _mm256_castsi256_ps(above),
                           _mm256_castsi256_ps(_mm256_slli_epi32(order_index, 31 - bit))));
    };
    const __m256i order = choose(choose(_mm256_permutevar8x32_epi32(orders[0], order_index),
                                        _mm256_permutevar8x32_epi32(orders[1], order_index), 3),
                                 _mm256_permutevar8x32_epi32(orders[2], order_index), 4);
    const __m256i hints = _mm256_shuffle_epi8(group, _mm256_add_epi32(order, lane_bytes));

    const Padding p01 = pad(y01), p23 = pad(y23);
    // A unit per byte, its hints in bytes 0 to 3 and its padding in 8 to 12; in order, bytes
    // 0 1 | 2 3 | 4 5 | 6 7.
    const __m256i hints01 = _mm256_unpacklo_epi32(hints, _mm256_setzero_si256());
    const __m256i hints23 = _mm256_unpackhi_epi32(hints, _mm256_setzero_si256());
    const __m256i units[4] = {
        _mm256_unpacklo_epi64(hints01, p01.bytes), _mm256_unpackhi_epi64(hints01, p01.bytes),
        _mm256_unpacklo_epi64(hints23, p23.bytes), _mm256_unpackhi_epi64(hints23, p23.bytes)};
    // A byte's places stand at bits 0, 16, 8 and 24 of its four's masks, as bytes 0 1 | 2 3.
    const auto places = [](uint32_t mask, size_t i) {
      return (mask >> ((i & 1) * 16 + (i & 2) * 4)) & 31;
    };
    // And 16 times them, the offset of their shuffle and length.
    const uint64_t offsets01 = uint64_t(p01.padded) << 4, offsets23 = uint64_t(p23.padded) << 4;
    const auto put = [&](size_t i) {
      const size_t offset =
          ((i < 4 ? offsets01 : offsets23) >> ((i & 1) * 16 + (i & 2) * 4)) & (31 << 4);
      const __m128i unit = (i & 1) ? _mm256_extracti128_si256(units[i / 2], 1)
                                   : _mm256_castsi256_si128(units[i / 2]);
      const __m128i shuffle = _mm_loadu_si128(kCompaction.Shuffle(offset));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(next), _mm_shuffle_epi8(unit, shuffle));
      next += kCompaction.length[offset];
    };
    if ((p01.edge | p23.edge) != 0) [[unlikely]] {
      size_t i = 0;
      for (; places(i < 4 ? p01.edge : p23.edge, i) == 0; ++i) put(i);
      done += i;
      drawn += 2 * i;
      // The byte that draws again, and those after it, until the draws stand at a whole output.
      Draws draws{outputs + drawn, 0};
      do {
        if (2 * (count - drawn) - draws.halves < kByteHalves) {
          next_out = next;
          halves = 2 * drawn + draws.halves;
          return done;
        }
        encode_one(draws, payload[done++]);
      } while (draws.halves % 2 == 1 && done < size);
      drawn += draws.halves / 2;
      if (draws.halves % 2 == 1) {
        next_out = next;
        halves = 2 * drawn + 1;
        return done;
      }
    } else {
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) put(i);
      done += 8;
      drawn += 16;
    }
  }
  next_out = next;
  halves = 2 * drawn;
  return done;
}

template size_t EncodeRun<4>(const EncoderTables&, const uint64_t*, size_t, const uint8_t*, size_t,
                             uint8_t*&, size_t&);
template size_t EncodeRun<5>(const EncoderTables&, const uint64_t*, size_t, const uint8_t*, size_t,
                             uint8_t*&, size_t&);

}  // namespace kestrune::sudoku::avx2
