/*
 * Runs AES on whole blocks in place through two libcrypto ECB contexts, one per direction, keyed
 * once in New and reused by later calls. Encryption goes block by block to the hardware cipher if
 * New obtained one; decryption stays with libcrypto.
 */
#include "core/wire/crypto/aes.h"

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/openssl.h"

namespace kestrune::crypto {
namespace {

CipherContext NewContext(ByteView key, bool encrypt) {
  static const std::array kCiphers = {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
                                      EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
                                      EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)};
  CipherContext context(MustHave(EVP_CIPHER_CTX_new()));
  // The key size picks the cipher: 16 / 8 - 2 is 0, 24 gives 1 and 32 gives 2, so New checks the
  // size first.
  Must(EVP_CipherInit_ex2(context.get(), kCiphers[key.size() / 8 - 2], key.data(), nullptr, encrypt,
                          nullptr));
  // With padding on, decryption would hold back the last block for a final call, which Apply
  // doesn't make.
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  return context;
}

void Apply(const CipherContext& context, MutableBytes blocks) {
  int written = 0;
  Must(blocks.size() % kAesBlockSize == 0 &&
       EVP_CipherUpdate(context.get(), blocks.data(), &written, blocks.data(), blocks.size()));
}

}  // namespace

void FreeCipherContext::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

Result<AesBlock> AesBlock::New(ByteView key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail("invalid AES key size {}", key.size());
  }
  AesBlock aes;
  aes.encrypt_ = NewContext(key, true);
  aes.decrypt_ = NewContext(key, false);
  // Null for a 24-byte key, which leaves AES-192 encryption to libcrypto.
  if (HasAesGcmInstructions()) aes.hardware_ = NewHardwareAes(key);
  return aes;
}

void AesBlock::Encrypt(MutableBytes blocks) {
  if (!hardware_) return Apply(encrypt_, blocks);
  Must(blocks.size() % kAesBlockSize == 0);
  for (size_t at = 0; at < blocks.size(); at += kAesBlockSize) {
    hardware_->Encrypt(blocks.subspan(at, kAesBlockSize));
  }
}
void AesBlock::Decrypt(MutableBytes blocks) { Apply(decrypt_, blocks); }

}  // namespace kestrune::crypto
