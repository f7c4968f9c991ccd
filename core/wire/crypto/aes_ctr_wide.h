#pragma once
// Counter mode on the processor's AES instructions at 256 bits, two blocks an instruction; for the
// AES-GCM of aes_gcm_hardware.cpp where the processor has them.
#include <cstddef>

namespace kestrune::crypto {

// GCM's counter mode over `blocks` blocks from the counter block `ivec`, whose last four bytes are
// a big-endian count that wraps by itself; `ivec` is left as it was. `key` points at the 11 or 15
// round keys of AES-128 or AES-256, 16 bytes each, in order.
using Ctr32Function = void (*)(const unsigned char* in, unsigned char* out, size_t blocks,
                               const void* key, const unsigned char ivec[16]);

// The counter mode for 10 or 14 rounds, for a processor with VAES and AVX2.
Ctr32Function WideCtr32(int rounds);

}  // namespace kestrune::crypto
