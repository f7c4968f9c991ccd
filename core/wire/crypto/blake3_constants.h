// BLAKE3's constants, shared by the portable code and the code for wider vectors. Only data: a
// file built for other instructions must not share code with the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrune::crypto::blake3 {

using Words8 = std::array<uint32_t, 8>;

inline constexpr size_t kBlockSize = 64;
inline constexpr size_t kChunkSize = 1024;

inline constexpr uint32_t kChunkStart = 1;
inline constexpr uint32_t kChunkEnd = 2;
inline constexpr uint32_t kParent = 4;
inline constexpr uint32_t kRoot = 8;
inline constexpr uint32_t kKeyedHash = 16;
inline constexpr uint32_t kDeriveKeyContext = 32;
inline constexpr uint32_t kDeriveKeyMaterial = 64;

inline constexpr Words8 kIv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The words of the block that each round takes, in order: the permutation applied round by round.
inline constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                    1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> schedule{};
  for (uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (size_t round = 1; round < 7; ++round) {
    for (size_t i = 0; i < 16; ++i) schedule[round][i] = schedule[round - 1][kPermutation[i]];
  }
  return schedule;
}();

}  // namespace kestrune::crypto::blake3
