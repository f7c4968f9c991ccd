// AEGIS on the processor's AES instructions. This file alone is built for them; it is entered
// only where the processor has them.
#include <wmmintrin.h>

#include "core/wire/crypto/aegis.h"

namespace kestrune::crypto {
namespace {

struct HardwareOps {
  struct Block {
    __m128i v;
  };
  static Block Load(const uint8_t* from) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))};
  }
  static void Store(uint8_t* to, Block block) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block.v);
  }
  static Block Xor(Block a, Block b) { return {_mm_xor_si128(a.v, b.v)}; }
  static Block And(Block a, Block b) { return {_mm_and_si128(a.v, b.v)}; }
  static Block Round(Block in, Block key) { return {_mm_aesenc_si128(in.v, key.v)}; }
};

}  // namespace

AeadCorePtr NewHardwareAegis(bool wide, ByteView key) {
  if (wide) return std::make_unique<aegis::Aegis<HardwareOps, true>>(key);
  return std::make_unique<aegis::Aegis<HardwareOps, false>>(key);
}

}  // namespace kestrune::crypto
