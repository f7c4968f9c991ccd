// BLAKE3: the plain hash and key derivation, with output of any length. Portable code, which
// hashes the chunks of a long input, and the parents above them, eight at once where the processor
// has AVX2, and four at once where it has SSE2.
#pragma once

#include <span>
#include <string_view>

#include "base/bytes.h"

namespace kestrune::crypto {

// Fills `out` with the hash of `data`. A shorter output is a prefix of a longer one.
void Blake3(ByteView data, MutableBytes out);

// The keyed hash, under a key of 32 bytes.
void Blake3Keyed(ByteView key, ByteView data, MutableBytes out);
// The keyed hash of the parts as if they were joined, without joining them.
void Blake3Keyed(ByteView key, std::span<const ByteView> parts, MutableBytes out);
// Fills `out` with the key that `material` gives in the application's `context`.
void Blake3DeriveKey(std::string_view context, ByteView material, MutableBytes out);

}  // namespace kestrune::crypto
