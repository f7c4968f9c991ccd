/*
 * Random bytes are filled by FillRandom. The fast numbers come from a generator that each thread
 * seeds once from it and then keeps to itself, so that no lock is needed.
 */
#include "platform/random.h"

namespace kestrune::platform {

Bytes RandomBytes(size_t count) {
  Bytes bytes(count);
  FillRandom(bytes);
  return bytes;
}

// SplitMix64.
uint64_t FastRandom() {
  thread_local uint64_t state = LoadLittleEndian<uint64_t>(RandomArray<8>());
  uint64_t value = state += 0x9e3779b97f4a7c15;
  value = (value ^ value >> 30) * 0xbf58476d1ce4e5b9;
  value = (value ^ value >> 27) * 0x94d049bb133111eb;
  return value ^ value >> 31;
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound == 0) return 0;
  // Values in the last, incomplete run of `bound` would favour the small results.
  const uint64_t incomplete = (0 - bound) % bound;
  // For a bound of 10, 2^64 mod 10 is 6, so draws of 0 to 5 are thrown away.
  uint64_t value = FastRandom();
  while (value < incomplete) value = FastRandom();
  return value % bound;
}

int64_t RandomBetween(int64_t low, int64_t high) {
  if (high <= low) return low;
  const uint64_t count = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  // The count wraps to 0 when the range holds all 2^64 values, and then any draw fits.
  const uint64_t offset = count == 0 ? FastRandom() : RandomBelow(count);
  return static_cast<int64_t>(static_cast<uint64_t>(low) + offset);
}

double RandomFraction() { return static_cast<double>(FastRandom() >> 11) * 0x1p-53; }

}  // namespace kestrune::platform
