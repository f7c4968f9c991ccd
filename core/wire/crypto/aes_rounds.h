#pragma once
// The rounds of AES on several registers of blocks at once, for the files that are built for the
// processor's AES instructions. `Blocks` names a register of one block or two and its operations:
// `V`, `Round`, `LastRound`, `Xor`, `Load` and `Store`. Each file gives its own, local to it, so
// that every use is built for that file's instructions.
#include <cstdint>

namespace kestrune::crypto {

// Runs the rounds after the first key's on `kWide` registers, and writes `in` with the key stream
// that they give over it to `out`. The rounds are fixed so that the registers stay registers.
template <class Blocks, int kRounds, int kWide>
[[gnu::always_inline]] inline void RoundsOverText(typename Blocks::V (&b)[kWide],
                                                  const typename Blocks::V* keys, const uint8_t* in,
                                                  uint8_t* out) {
  using V = typename Blocks::V;
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; ++r) {
    const V round_key = keys[r];
#pragma GCC unroll 8
    for (int i = 0; i < kWide; ++i) b[i] = Blocks::Round(b[i], round_key);
  }
#pragma GCC unroll 8
  for (int i = 0; i < kWide; ++i) {
    b[i] = Blocks::LastRound(b[i], keys[kRounds]);
    Blocks::Store(out + sizeof(V) * i, Blocks::Xor(b[i], Blocks::Load(in + sizeof(V) * i)));
  }
}

}  // namespace kestrune::crypto
