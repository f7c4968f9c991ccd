// BLAKE3's seven rounds over vectors of words, one chunk in each lane. A file built for its own
// instructions instantiates it with operations of its own, declared in its anonymous namespace,
// so that no code is shared with a file built for other instructions.
//
//   struct Ops { static V Add(V, V); static V Xor(V, V); template <int kBits> static V Rotate(V);
//   };
#pragma once

#include "core/wire/crypto/blake3_constants.h"

namespace kestrune::crypto::blake3 {

template <typename Ops, typename V>
[[gnu::always_inline]] inline void MixLanes(V& a, V& b, V& c, V& d, V x, V y) {
  a = Ops::Add(Ops::Add(a, b), x);
  d = Ops::template Rotate<16>(Ops::Xor(d, a));
  c = Ops::Add(c, d);
  b = Ops::template Rotate<12>(Ops::Xor(b, c));
  a = Ops::Add(Ops::Add(a, b), y);
  d = Ops::template Rotate<8>(Ops::Xor(d, a));
  c = Ops::Add(c, d);
  b = Ops::template Rotate<7>(Ops::Xor(b, c));
}

// The state `v` after the rounds over the message words `m`.
template <typename Ops, typename V>
[[gnu::always_inline]] inline void RoundsLanes(V (&v)[16], const V (&m)[16]) {
#pragma GCC unroll 7
  for (const std::array<uint8_t, 16>& w : kSchedule) {
    MixLanes<Ops>(v[0], v[4], v[8], v[12], m[w[0]], m[w[1]]);
    MixLanes<Ops>(v[1], v[5], v[9], v[13], m[w[2]], m[w[3]]);
    MixLanes<Ops>(v[2], v[6], v[10], v[14], m[w[4]], m[w[5]]);
    MixLanes<Ops>(v[3], v[7], v[11], v[15], m[w[6]], m[w[7]]);
    MixLanes<Ops>(v[0], v[5], v[10], v[15], m[w[8]], m[w[9]]);
    MixLanes<Ops>(v[1], v[6], v[11], v[12], m[w[10]], m[w[11]]);
    MixLanes<Ops>(v[2], v[7], v[8], v[13], m[w[12]], m[w[13]]);
    MixLanes<Ops>(v[3], v[4], v[9], v[14], m[w[14]], m[w[15]]);
  }
}

// A whole block in the lanes of `m` compressed into the chaining values `cv`, with the flags
// as given.
template <typename Ops, typename V>
[[gnu::always_inline]] inline void CompressLanes(V (&cv)[8], const V (&m)[16], V counter_low,
                                                 V counter_high, uint32_t flags) {
  V v[16] = {cv[0],
             cv[1],
             cv[2],
             cv[3],
             cv[4],
             cv[5],
             cv[6],
             cv[7],
             Ops::Splat(kIv[0]),
             Ops::Splat(kIv[1]),
             Ops::Splat(kIv[2]),
             Ops::Splat(kIv[3]),
             counter_low,
             counter_high,
             Ops::Splat(kBlockSize),
             Ops::Splat(flags)};
  RoundsLanes<Ops>(v, m);
  for (size_t i = 0; i < 8; ++i) cv[i] = Ops::Xor(v[i], v[i + 8]);
}

// Block `block` of the chunks in the lanes of `m` compressed into their chaining values `cv`.
template <typename Ops, typename V>
[[gnu::always_inline]] inline void CompressBlockLanes(V (&cv)[8], const V (&m)[16], V counter_low,
                                                      V counter_high, uint32_t flags,
                                                      size_t block) {
  if (block == 0) flags |= kChunkStart;
  if (block == kChunkSize / kBlockSize - 1) flags |= kChunkEnd;
  CompressLanes<Ops>(cv, m, counter_low, counter_high, flags);
}

}  // namespace kestrune::crypto::blake3
