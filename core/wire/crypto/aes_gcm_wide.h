#pragma once
// AES-GCM on the processor's AES and carry-less multiplication instructions at 256 bits, two blocks
// an instruction; what aes_gcm_hardware.cpp gives where the processor has them.
#include <cstdint>
#include <span>

#include "core/wire/crypto/aead_core.h"

namespace kestrune::crypto {

// From the 11 or 15 round keys of AES-128 or AES-256, 16 bytes each, in order; for a processor
// with HasWideAesInstructions. A nonce of 12 bytes.
AeadCorePtr NewWideAesGcm(std::span<const uint8_t> round_keys);

}  // namespace kestrune::crypto
