#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"

#include <sodium.h>

#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::hysteria {

size_t SaltedXorObfuscator::Obfuscate(ByteView in, MutableBytes out) const {
  const MutableBytes salt = out.first(salt_size_);
  platform::FillRandom(salt);
  const std::array<uint8_t, 32> pad = Pad(key_, salt);
  for (size_t i = 0; i < in.size(); ++i) out[salt_size_ + i] = in[i] ^ pad[i % pad.size()];
  return salt_size_ + in.size();
}

size_t SaltedXorObfuscator::Deobfuscate(ByteView in, MutableBytes out) const {
  if (in.size() <= salt_size_ || out.size() < in.size() - salt_size_) return 0;
  const std::array<uint8_t, 32> pad = Pad(key_, in.first(salt_size_));
  const ByteView payload = in.subspan(salt_size_);
  for (size_t i = 0; i < payload.size(); ++i) out[i] = payload[i] ^ pad[i % pad.size()];
  return payload.size();
}

std::array<uint8_t, 32> XPlusObfuscator::Pad(ByteView key, ByteView salt) const {
  Bytes input(key.begin(), key.end());
  input.insert(input.end(), salt.begin(), salt.end());
  return crypto::Sha256(input);
}

std::array<uint8_t, 32> SalamanderObfuscator::Pad(ByteView key, ByteView salt) const {
  std::array<uint8_t, 32> pad;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, pad.size());
  crypto_generichash_update(&state, key.data(), key.size());
  crypto_generichash_update(&state, salt.data(), salt.size());
  crypto_generichash_final(&state, pad.data(), pad.size());
  return pad;
}

}  // namespace kestrune::hysteria
