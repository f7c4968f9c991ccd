// BLAKE3's chunks eight at a time in AVX2 lanes: the chaining values of eight whole chunks of
// 1024 bytes, as the portable code in blake3.cpp gives them one by one, and of eight parents.
// Entered only where the processor has AVX2 (HasAvx2).
#pragma once

#include "core/wire/crypto/blake3_constants.h"

namespace kestrune::crypto::blake3::avx2 {

bool HasAvx2();

// The chunks numbered `first_chunk` onward, the one of each lane at `lanes[i]`, under `key` and
// with the hash's `flags`; their chaining values into `out`.
void HashEightChunks(const std::array<const uint8_t*, 8>& lanes, const Words8& key,
                     uint64_t first_chunk, uint32_t flags, Words8* out);

// Eight parents, the one of each lane over the values `children[2 * i]` and `children[2 * i + 1]`,
// under `key` and with the hash's `flags`; their chaining values into `out`, which may be where
// the children were.
void HashEightParents(const Words8* children, const Words8& key, uint32_t flags, Words8* out);

}  // namespace kestrune::crypto::blake3::avx2
