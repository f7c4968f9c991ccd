// Random numbers. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace kestrune::platform {

// From the system's generator: for keys, nonces, ids and whatever a peer must not predict.
// Throws if the system has none, since nothing safe can be done then.
void FillRandom(MutableBytes bytes);
Bytes RandomBytes(size_t count);
template <size_t N>
std::array<uint8_t, N> RandomArray() {
  std::array<uint8_t, N> bytes;
  FillRandom(bytes);
  return bytes;
}

// Fast and predictable to a patient observer: for jitter, padding lengths and picking among equals.
uint64_t FastRandom();
// In [0, bound); 0 when the bound is 0.
uint64_t RandomBelow(uint64_t bound);
// In [low, high], both included; `low` when `high` is less.
int64_t RandomBetween(int64_t low, int64_t high);
// In [0, 1).
double RandomFraction();

}  // namespace kestrune::platform
