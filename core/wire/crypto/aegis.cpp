/*
 * Builds AEGIS on either of two AES rounds and answers which AES instructions the processor has.
 * The software round works byte by byte through field arithmetic and plugs into the Aegis template
 * as its Ops. NewAegis picks the round once, when the core is made, and both must give identical
 * bytes.
 */
#include "core/wire/crypto/aegis.h"

namespace kestrune::crypto {

AeadCorePtr NewHardwareAegis(bool wide, ByteView key);

namespace {

// Multiplies in GF(2^8) modulo 0x11b. Negating a single bit gives a mask of 0x00 or 0xff, so no
// branch depends on the operands. With a = 0x80 and b = 2, a doubles to 0x1b, which is the
// product.
uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    product ^= static_cast<uint8_t>(-(b & 1)) & a;
    b >>= 1;
    a = static_cast<uint8_t>((a << 1) ^ (static_cast<uint8_t>(-(a >> 7)) & 0x1b));
  }
  return product;
}

// The S-box computed, not looked up, so that no secret chooses a memory address: the inverse in
// GF(2^8) as x^254, then the affine map.
uint8_t SubByte(uint8_t x) {
  uint8_t power = 1;
  for (int bit = 7; bit >= 0; --bit) {
    power = Multiply(power, power);
    // This branch tests the constant exponent, not x. Zero stays zero here, so SubByte(0) is 0x63.
    if ((254 >> bit) & 1) power = Multiply(power, x);
  }
  const auto rotl = [](uint8_t v, int n) {
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
  };
  return power ^ rotl(power, 1) ^ rotl(power, 2) ^ rotl(power, 3) ^ rotl(power, 4) ^ 0x63;
}

uint8_t Double(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ (static_cast<uint8_t>(-(a >> 7)) & 0x1b));
}

struct SoftwareOps {
  using Block = std::array<uint8_t, 16>;
  static Block Load(const uint8_t* from) {
    Block block;
    std::copy_n(from, 16, block.begin());
    return block;
  }
  static void Store(uint8_t* to, const Block& block) { std::copy(block.begin(), block.end(), to); }
  static Block Xor(Block a, const Block& b) {
    for (size_t i = 0; i < 16; ++i) a[i] ^= b[i];
    return a;
  }
  static Block And(Block a, const Block& b) {
    for (size_t i = 0; i < 16; ++i) a[i] &= b[i];
    return a;
  }
  // Bytes run down the columns: byte 4c + r is row r of column c.
  static Block Round(const Block& in, const Block& key) {
    Block shifted;
    for (size_t c = 0; c < 4; ++c) {
      // Row r moves left by r columns: shifted[1] comes from in[5].
      for (size_t r = 0; r < 4; ++r) shifted[4 * c + r] = SubByte(in[4 * ((c + r) % 4) + r]);
    }
    Block out;
    for (size_t c = 0; c < 4; ++c) {
      const uint8_t* a = &shifted[4 * c];
      const uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
      for (size_t r = 0; r < 4; ++r) {
        // For r = 0 this sums to 2*a[0] ^ 3*a[1] ^ a[2] ^ a[3], the MixColumns row, with a single
        // doubling.
        out[4 * c + r] = a[r] ^ all ^ Double(a[r] ^ a[(r + 1) % 4]) ^ key[4 * c + r];
      }
    }
    return out;
  }
};

}  // namespace

AeadCorePtr NewAegis(bool wide, ByteView key, bool hardware) {
  // A caller that passes true itself must know that the processor has AES instructions.
  if (hardware) return NewHardwareAegis(wide, key);
  if (wide) return std::make_unique<aegis::Aegis<SoftwareOps, true>>(key);
  return std::make_unique<aegis::Aegis<SoftwareOps, false>>(key);
}

bool HasAesInstructions() {
  static const bool has = __builtin_cpu_supports("aes");
  return has;
}

bool HasAesGcmInstructions() {
  static const bool has = HasAesInstructions() && __builtin_cpu_supports("sse4.1");
  return has;
}

bool HasWideAesInstructions() {
  // True here implies HasAesGcmInstructions.
  static const bool has = HasAesGcmInstructions() && __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("vaes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("vpclmulqdq");
  return has;
}

}  // namespace kestrune::crypto
