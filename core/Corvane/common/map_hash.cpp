#include "core/Corvane/common/map_hash.h"

#include <sodium/crypto_shorthash.h>

#include "platform/random.h"

namespace kestrune {

uint64_t MapHash(std::string_view text) { return LoadLittleEndian<uint64_t>(GlobalID(text)); }

std::array<uint8_t, 8> GlobalID(std::string_view text) {
  static const auto key = platform::RandomArray<crypto_shorthash_KEYBYTES>();
  std::array<uint8_t, crypto_shorthash_BYTES> hash;
  crypto_shorthash(hash.data(), AsBytes(text).data(), text.size(), key.data());
  return hash;
}

}  // namespace kestrune
