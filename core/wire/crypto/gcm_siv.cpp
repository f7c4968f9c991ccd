// AES-GCM-SIV on libgcrypt.
#include <gcrypt.h>

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/openssl.h"

namespace kestrune::crypto {
namespace {

void StartLibrary() {
  static const bool started = [] {
    Must(gcry_check_version(GCRYPT_VERSION) != nullptr);
    // Keys live in our own wiped buffers; the library's locked pool would only limit their count.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)started;
}

void Check(gcry_error_t error) { Must(error == 0); }

class GcmSiv final : public AeadCore {
 public:
  explicit GcmSiv(ByteView key) {
    StartLibrary();
    const int algorithm = key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256;
    Check(gcry_cipher_open(&handle_, algorithm, GCRY_CIPHER_MODE_GCM_SIV, 0));
    Check(gcry_cipher_setkey(handle_, key.data(), key.size()));
  }
  ~GcmSiv() override { gcry_cipher_close(handle_); }

  void Encrypt(ByteView nonce, ByteView aad, MutableBytes text, MutableBytes tag) override {
    Begin(nonce, aad);
    if (!text.empty()) Check(gcry_cipher_encrypt(handle_, text.data(), text.size(), nullptr, 0));
    Check(gcry_cipher_gettag(handle_, tag.data(), tag.size()));
  }

  bool Decrypt(ByteView nonce, ByteView aad, MutableBytes text, ByteView tag) override {
    Begin(nonce, aad);
    if (text.empty()) return gcry_cipher_checktag(handle_, tag.data(), tag.size()) == 0;
    Check(gcry_cipher_set_decryption_tag(handle_, tag.data(), tag.size()));
    return gcry_cipher_decrypt(handle_, text.data(), text.size(), nullptr, 0) == 0;
  }

 private:
  void Begin(ByteView nonce, ByteView aad) {
    Check(gcry_cipher_reset(handle_));
    Check(gcry_cipher_setiv(handle_, nonce.data(), nonce.size()));
    if (!aad.empty()) Check(gcry_cipher_authenticate(handle_, aad.data(), aad.size()));
  }

  gcry_cipher_hd_t handle_ = nullptr;
};

}  // namespace

AeadCorePtr NewGcmSiv(ByteView key) { return std::make_unique<GcmSiv>(key); }

}  // namespace kestrune::crypto
