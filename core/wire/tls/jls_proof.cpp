#include "core/wire/tls/jls_proof.h"

#include <openssl/err.h>

#include "core/wire/crypto/openssl.h"
#include "platform/random.h"

namespace kestrune::tls::jls {
namespace {

constexpr size_t kRandomOffset = 6;  // type, 24-bit length, legacy version
constexpr size_t kTagSize = 16;

struct Keys {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 32> nonce;
};

Keys Derive(const Credentials& credentials, ByteView auth_data) {
  Keys keys;
  CopyBytes(keys.nonce,
            crypto::Digest(crypto::Hash::kSha256, {AsBytes(credentials.user), auth_data}));
  CopyBytes(keys.key,
            crypto::Digest(crypto::Hash::kSha256, {AsBytes(credentials.password), auth_data}));
  return keys;
}

using OwnedCipherContext = crypto::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// GCM with a 32-byte nonce, which libcrypto hashes into the counter block as NIST SP 800-38D says.
OwnedCipherContext Begin(const Keys& keys, bool encrypt) {
  OwnedCipherContext context(crypto::MustHave(EVP_CIPHER_CTX_new()));
  crypto::Must(
      EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, keys.nonce.size(), nullptr) == 1 &&
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, keys.key.data(), keys.nonce.data(),
                        encrypt) == 1);
  return context;
}

}  // namespace

Result<Bytes> AuthData(ByteView message, MessageType type) {
  if (message.size() <= kRandomOffset + sizeof(Random) ||
      message[0] != static_cast<uint8_t>(type) ||
      (size_t{message[1]} << 16 | size_t{message[2]} << 8 | message[3]) + 4 != message.size()) {
    return Fail("jls: invalid {} message",
                type == MessageType::kClientHello ? "ClientHello" : "ServerHello");
  }
  Bytes data(message.begin(), message.end());
  std::fill_n(data.begin() + kRandomOffset, sizeof(Random), 0);
  return data;
}

Result<Random> SealRandom(const Credentials& credentials, ByteView auth_data, ByteView seed) {
  if (seed.size() != kSeedSize) return Fail("jls: random seed must be 16 bytes");
  const Keys keys = Derive(credentials, auth_data);
  const OwnedCipherContext context = Begin(keys, true);
  Random random;
  int written = 0;
  crypto::Must(EVP_CipherUpdate(context.get(), random.data(), &written, seed.data(), seed.size()) ==
                   1 &&
               EVP_CipherFinal_ex(context.get(), random.data() + written, &written) == 1 &&
               EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                   random.data() + kSeedSize) == 1);
  return random;
}

bool OpensRandom(const Credentials& credentials, ByteView auth_data, ByteView random) {
  if (random.size() != sizeof(Random)) return false;
  const Keys keys = Derive(credentials, auth_data);
  const OwnedCipherContext context = Begin(keys, false);
  std::array<uint8_t, kSeedSize> seed;
  std::array<uint8_t, kTagSize> tag;
  CopyBytes(tag, random.subspan(kSeedSize));
  int written = 0;
  const bool opened =
      EVP_CipherUpdate(context.get(), seed.data(), &written, random.data(), kSeedSize) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) == 1 &&
      EVP_CipherFinal_ex(context.get(), seed.data() + written, &written) == 1;
  if (!opened) ERR_clear_error();
  return opened;
}

Status SealMessage(const Credentials& credentials, MutableBytes message, MessageType type) {
  const Bytes auth_data = TRY(AuthData(message, type));
  const Random random = TRY(SealRandom(credentials, auth_data, platform::RandomArray<kSeedSize>()));
  CopyBytes(message.subspan(kRandomOffset, sizeof(Random)), random);
  return {};
}

bool ProvesMessage(const Credentials& credentials, ByteView message, MessageType type) {
  const Result<Bytes> auth_data = AuthData(message, type);
  return auth_data &&
         OpensRandom(credentials, *auth_data, message.subspan(kRandomOffset, sizeof(Random)));
}

}  // namespace kestrune::tls::jls
