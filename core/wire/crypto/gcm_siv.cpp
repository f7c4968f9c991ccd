// AES-GCM-SIV on libgcrypt.
#include <gcrypt.h>

#include <cstring>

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

// Moves each piece that is not there already to where its ciphertext goes.
void Gather(std::span<const ByteView> pieces, MutableBytes out) {
  uint8_t* next = out.data();
  for (const ByteView piece : pieces) {
    if (!piece.empty() && piece.data() != next) std::memmove(next, piece.data(), piece.size());
    next += piece.size();
  }
}

// Encrypts or decrypts the text at `from` into `out`, as long; the library takes a null input for
// "in place".
gcry_error_t Crypt(decltype(gcry_cipher_encrypt) crypt, gcry_cipher_hd_t handle,
                   const uint8_t* from, MutableBytes out) {
  if (from == out.data()) return crypt(handle, out.data(), out.size(), nullptr, 0);
  return crypt(handle, out.data(), out.size(), from, out.size());
}

class GcmSiv final : public AeadCore {
 public:
  explicit GcmSiv(ByteView key) {
    StartLibrary();
    const int algorithm = key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256;
    Check(gcry_cipher_open(&handle_, algorithm, GCRY_CIPHER_MODE_GCM_SIV, 0));
    Check(gcry_cipher_setkey(handle_, key.data(), key.size()));
  }
  ~GcmSiv() override { gcry_cipher_close(handle_); }

  // The library takes the plaintext whole, for it reads it twice, for the tag and then to encrypt
  // it under the tag. Pieces are gathered where their ciphertext goes.
  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    Begin(nonce, aad);
    if (plain.size() != 1) Gather(plain, out);
    const uint8_t* from = plain.size() == 1 ? plain[0].data() : out.data();
    if (!out.empty()) Check(Crypt(gcry_cipher_encrypt, handle_, from, out));
    Check(gcry_cipher_gettag(handle_, tag.data(), tag.size()));
  }

  // SIV's tag is of the plaintext, which the library computes and checks in its one call.
  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    Begin(nonce, aad);
    if (sealed.empty()) return gcry_cipher_checktag(handle_, tag.data(), tag.size()) == 0;
    Check(gcry_cipher_set_decryption_tag(handle_, tag.data(), tag.size()));
    return Crypt(gcry_cipher_decrypt, handle_, sealed.data(), out) == 0;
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
