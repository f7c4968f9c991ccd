// The reader's loops on AVX2 where the processor has it (avx2::HasAvx2): keeping a read's hint
// bytes, in order, and dropping its padding, 32 bytes at a time; and finding the bytes of
// eight groups at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrune::sudoku::avx2 {

// Moves the hint bytes of the `size` bytes at `bytes` to their front, in order, and gives their
// count. A hint byte is one with (byte & mask) == value, or the byte `extra`.
size_t KeepHints(uint8_t* bytes, size_t size, uint8_t mask, uint8_t value, uint8_t extra);

// Where the fast reader finds a group: each in one of two places, one in each half of `slots`,
// by two hashes of its four hint bytes sorted and read as a little-endian number. A hash is the
// number times an odd multiplier, which only that number gives: its top bits are the place in the
// half, and a slot keeps the bits below them, so that it holds all that it must compare in 32 bits,
// with a bit that marks it taken and the group's byte at the top. The multipliers are the first of
// kMultipliers with which every group of the table finds a place.
struct GroupSlots {
  static constexpr int kBits = 15;  // of the index into a half
  static constexpr int kRestBits = 32 - kBits;
  static constexpr uint32_t kRest = (uint32_t{1} << kRestBits) - 1;
  static constexpr uint32_t kTaken = uint32_t{1} << kRestBits;
  static constexpr std::array<uint32_t, 2> kMultipliers[] = {
      {0x9e3779b1, 0x85ebca77}, {0xc2b2ae3d, 0x27d4eb2f}, {0x165667b1, 0xd3a2646d}};

  uint32_t Hash(uint32_t key, int half) const { return key * multipliers[half]; }
  uint32_t Place(uint32_t key, int half) const {
    return (half << kBits) + (Hash(key, half) >> kRestBits);
  }
  uint32_t Slot(uint32_t key, int half, uint8_t byte) const {
    return (Hash(key, half) & kRest) | kTaken | uint32_t{byte} << 24;
  }
  const uint32_t* slots;
  std::array<uint32_t, 2> multipliers;
};
static_assert(GroupSlots::kRestBits < 24);

// Decodes each four bytes of the 8 * `eights` hints into a byte of `out`; false if some four
// are no group.
bool DecodeGroups(const GroupSlots& slots, const uint8_t* hints, size_t eights, uint8_t* out);

}  // namespace kestrune::sudoku::avx2
