/*
 * Absorbs a message into a Keccak state byte by byte, then squeezes output for as long as the
 * caller reads. The constructor absorbs, pads and permutes, so Read can start at once. Both phases
 * share position_, the offset within the current block of rate_ bytes, which Permute sets back to
 * 0.
 */
#include "core/wire/crypto/shake.h"

#include <bit>

namespace kestrune::crypto {
namespace {

constexpr std::array<uint64_t, 24> kRoundConstants = [] {
  std::array<uint64_t, 24> constants{};
  uint8_t lfsr = 1;
  for (uint64_t& constant : constants) {
    for (int j = 0; j < 7; ++j) {
      // The seven bits of a round go to lane bits 0, 1, 3, 7, 15, 31 and 63.
      if (lfsr & 1) constant |= uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>(lfsr << 1 ^ (lfsr & 0x80 ? 0x71 : 0));
    }
  }
  return constants;
}();

constexpr int kRotations[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

}  // namespace

Shake::Shake(size_t rate, Pieces message) : rate_(rate) {
  for (const ByteView piece : message) {
    for (const uint8_t byte : piece) {
      Mix(position_++, byte);
      if (position_ == rate_) Permute();
    }
  }
  // A full block was permuted at once, so position_ is below rate_; at rate_ - 1 both pads share a
  // byte, 0x9f.
  Mix(position_, 0x1f);
  Mix(rate_ - 1, 0x80);
  Permute();
}

Shake::~Shake() { Wipe({reinterpret_cast<uint8_t*>(lanes_.data()), sizeof lanes_}); }

void Shake::Read(MutableBytes out) {
  for (uint8_t& byte : out) {
    if (position_ == rate_) Permute();
    byte = static_cast<uint8_t>(lanes_[position_ / 8] >> (position_ % 8 * 8));
    ++position_;
  }
}

void Shake::Mix(size_t position, uint8_t byte) {
  lanes_[position / 8] ^= uint64_t{byte} << (position % 8 * 8);
}

// Keccak-f[1600]. Unrolled, every index is a constant and the lanes stay in registers.
void Shake::Permute() {
  auto& a = lanes_;
  for (const uint64_t constant : kRoundConstants) {
    uint64_t parity[5];
    uint64_t b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) parity[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y = i / 5;
      const uint64_t lane = a[i] ^ parity[(x + 4) % 5] ^ std::rotl(parity[(x + 1) % 5], 1);
      // Lane 1 (x = 1, y = 0), for example, is rotated by 1 and lands in b[10].
      b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(lane, kRotations[i]);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int row = i / 5 * 5;
      a[i] = b[i] ^ (~b[row + (i + 1) % 5] & b[row + (i + 2) % 5]);
    }
    a[0] ^= constant;
  }
  position_ = 0;
}

}  // namespace kestrune::crypto
