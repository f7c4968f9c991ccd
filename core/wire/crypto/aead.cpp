/*
 * Seals and opens messages with authenticated encryption, on one of three engines: a core object,
 * ChaChaPoly with eight rounds, or a libcrypto context. New picks the engine from the kind and the
 * key size, and SealPieces and Open test for them in that same order. On the libcrypto path both
 * go through Begin, which sets the nonce, lengths, tag and associated data before the message
 * itself is fed in. The context and the cached XChaCha subkey carry over from one message to the
 * next.
 */
#include "core/wire/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/wire/crypto/chacha_poly.h"
#include "core/wire/crypto/openssl.h"

namespace kestrune::crypto {
namespace {

// Fetched on the first call and kept for the life of the process, since a fetch is a costly lookup
// by name. Null means that the key size does not fit the kind.
const EVP_CIPHER* FindCipher(AeadKind kind, size_t key_size) {
  static const auto fetch = [](const char* name) {
    return MustHave(EVP_CIPHER_fetch(nullptr, name, nullptr));
  };
  static const std::array kGcm = {fetch("AES-128-GCM"), fetch("AES-192-GCM"), fetch("AES-256-GCM")};
  static const std::array kCcm = {fetch("AES-128-CCM"), fetch("AES-192-CCM"), fetch("AES-256-CCM")};
  static const EVP_CIPHER* const kChaCha = fetch("ChaCha20-Poly1305");

  // The eight-round kinds land here too; for them New uses the answer just as a check that the key
  // has 32 bytes.
  if (kind != AeadKind::kAesGcm && kind != AeadKind::kAesCcm) {
    return key_size == 32 ? kChaCha : nullptr;
  }
  if (key_size != 16 && key_size != 24 && key_size != 32) return nullptr;
  // 16, 24 and 32 bytes give index 0, 1 and 2.
  return (kind == AeadKind::kAesGcm ? kGcm : kCcm)[key_size / 8 - 2];
}

// Serves both directions: Begin hands libcrypto the expected tag, and SealPieces has libcrypto
// write the new tag through the pointer. OSSL_PARAM holds a plain pointer, hence the cast.
std::array<OSSL_PARAM, 2> TagParameter(const uint8_t* tag) {
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag),
                                            Aead::kTagSize),
          OSSL_PARAM_construct_end()};
}

// Whether `in` starts at `at` or lies apart from all of `out`: either way nothing that is read from
// it has been overwritten first.
bool AtOrApart(ByteView in, const uint8_t* at, ByteView out) {
  if (in.empty() || in.data() == at) return true;
  // Compared as integers, because ordering pointers into unrelated buffers is unspecified. Ranges
  // that merely touch count as apart.
  const auto begin = reinterpret_cast<uintptr_t>(in.data());
  const auto out_begin = reinterpret_cast<uintptr_t>(out.data());
  return begin + in.size() <= out_begin || out_begin + out.size() <= begin;
}

// The kinds with no libcrypto fallback, so that for them a null core can mean just one thing: a
// wrong key size. AES-GCM is absent because its null core may also mean that the processor lacks
// the instructions.
bool IsOurOwn(AeadKind kind) {
  return kind == AeadKind::kAscon128 || kind == AeadKind::kAscon128a ||
         kind == AeadKind::kAegis128L || kind == AeadKind::kAegis256 ||
         kind == AeadKind::kAesGcmSiv || kind == AeadKind::kLeaGcm ||
         kind == AeadKind::kRabbitPoly1305;
}

AeadCorePtr NewCore(AeadKind kind, ByteView key) {
  switch (kind) {
    case AeadKind::kAesGcm:
      // Where it can't, libcrypto's.
      return HasAesGcmInstructions() ? NewHardwareAesGcm(key) : nullptr;
    case AeadKind::kAscon128:
    case AeadKind::kAscon128a:
      return key.size() == 16 ? NewAscon(kind == AeadKind::kAscon128a, key) : nullptr;
    case AeadKind::kAegis128L:
      return key.size() == 16 ? NewAegis(true, key) : nullptr;
    case AeadKind::kAegis256:
      return key.size() == 32 ? NewAegis(false, key) : nullptr;
    case AeadKind::kAesGcmSiv:
      return key.size() == 16 || key.size() == 32 ? NewGcmSiv(key) : nullptr;
    case AeadKind::kRabbitPoly1305:
      return key.size() == 16 ? NewRabbitPoly1305(key) : nullptr;
    case AeadKind::kLeaGcm:
      return key.size() == 16 || key.size() == 24 || key.size() == 32 ? NewGcm(NewLea(key))
                                                                      : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

Result<Aead> Aead::New(AeadKind kind, ByteView key) {
  if (AeadCorePtr core = NewCore(kind, key)) {
    Aead aead(kind);
    aead.core_ = std::move(core);
    return aead;
  }
  if (IsOurOwn(kind)) return Fail("invalid key size {}", key.size());
  const EVP_CIPHER* cipher = FindCipher(kind, key.size());
  if (cipher == nullptr) return Fail("invalid key size {}", key.size());
  Aead aead(kind);
  // No context is made here: libcrypto's ChaCha20 has a fixed twenty rounds, so the key is kept
  // and each message builds its own ChaChaPoly.
  if (aead.HasEightRounds()) {
    aead.key_ = ToSecret(key);
    return aead;
  }
  aead.context_.reset(MustHave(EVP_CIPHER_CTX_new()));
  EVP_CIPHER_CTX* context = aead.context_.get();
  // These two leave their key in the context, and each message then changes just the nonce. CCM is
  // keyed anew each time, and XChaCha20 derives a subkey from the key kept below.
  const bool keyed_once = kind == AeadKind::kAesGcm || kind == AeadKind::kChaCha20Poly1305;
  Must(EVP_EncryptInit_ex2(context, cipher, keyed_once ? key.data() : nullptr, nullptr, nullptr));
  if (!keyed_once) aead.key_ = ToSecret(key);
  if (kind == AeadKind::kAesCcm) {
    // Both lengths must be set before the key and nonce go in. CCM's nonce and length field share
    // 15 bytes, so a 12-byte nonce leaves 3 for the length and a message must stay under 16 MiB.
    Must(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, aead.nonce_size(), nullptr) > 0 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) > 0);
  }
  return aead;
}

size_t Aead::nonce_size() const {
  switch (kind_) {
    case AeadKind::kXChaCha20Poly1305:
    case AeadKind::kXChaCha8Poly1305:
      return 24;
    case AeadKind::kAscon128:
    case AeadKind::kAscon128a:
    case AeadKind::kAegis128L:
      return 16;
    case AeadKind::kAegis256:
      return 32;
    case AeadKind::kRabbitPoly1305:
      return 8;
    default:
      return 12;
  }
}

// Starts one message on the context; `tag` is null when sealing. The size bound is there because
// libcrypto takes lengths as int.
void Aead::Begin(bool encrypt, ByteView nonce, size_t size, ByteView aad, const uint8_t* tag) {
  Must(nonce.size() == nonce_size() && size <= INT_MAX);
  EVP_CIPHER_CTX* context = context_.get();
  if (kind_ == AeadKind::kXChaCha20Poly1305) {
    std::array<uint8_t, 12> short_nonce{};
    // Four zero bytes, then bytes 16 to 23 of the 24-byte nonce.
    CopyBytes(MutableBytes(short_nonce).subspan(4), nonce.subspan(16));
    // The subkey comes from the nonce's first 16 bytes, which a sender that counts its messages
    // keeps for all of them: libcrypto is keyed again only when they change.
    const ByteView head = nonce.first(subkey_nonce_.size());
    if (subkey_nonce_known_ && std::equal(head.begin(), head.end(), subkey_nonce_.begin())) {
      Must(EVP_CipherInit_ex2(context, nullptr, nullptr, short_nonce.data(), encrypt, nullptr));
    } else {
      std::array<uint8_t, 32> subkey;
      crypto_core_hchacha20(subkey.data(), nonce.data(), key_.data(), nullptr);
      Must(EVP_CipherInit_ex2(context, nullptr, subkey.data(), short_nonce.data(), encrypt,
                              nullptr));
      Wipe(subkey);
      CopyBytes(subkey_nonce_, head);
      subkey_nonce_known_ = true;
    }
  } else {
    // libcrypto fixes CCM's direction when it is keyed.
    const uint8_t* key = kind_ == AeadKind::kAesCcm ? key_.data() : nullptr;
    Must(EVP_CipherInit_ex2(context, nullptr, key, nonce.data(), encrypt, nullptr));
  }
  if (tag != nullptr) Must(EVP_CIPHER_CTX_set_params(context, TagParameter(tag).data()));
  int written = 0;
  // CCM authenticates the message length ahead of everything else, so it must be told the total
  // before any associated data. Null for both buffers means "length only".
  if (kind_ == AeadKind::kAesCcm) Must(EVP_CipherUpdate(context, nullptr, &written, nullptr, size));
  if (!aad.empty()) Must(EVP_CipherUpdate(context, nullptr, &written, aad.data(), aad.size()));
}

size_t Aead::Seal(MutableBytes out, ByteView nonce, ByteView plain, ByteView aad) {
  return SealPieces(out, nonce, {plain}, aad);
}

// All pieces are checked before the first byte is written, so a bad overlap throws with the
// buffers intact. Room in `out` beyond the tag is left alone.
size_t Aead::SealPieces(MutableBytes out, ByteView nonce, std::span<const ByteView> plain,
                        ByteView aad) {
  size_t size = 0;
  for (const ByteView piece : plain) size += piece.size();
  Must(out.size() >= size + kTagSize);
  const MutableBytes sealed = out.first(size + kTagSize);
  size_t at = 0;
  for (const ByteView piece : plain) {
    // With pieces of 5 and 3 bytes, the second must start at offset 5 or lie wholly outside the 24
    // bytes of ciphertext and tag.
    Must(AtOrApart(piece, sealed.data() + at, sealed));
    at += piece.size();
  }
  if (core_) {
    Must(nonce.size() == nonce_size());
    core_->Encrypt(nonce, aad, plain, sealed.first(size), sealed.subspan(size));
    return sealed.size();
  }
  if (HasEightRounds()) {
    Must(nonce.size() == nonce_size());
    uint8_t* next = out.data();
    for (const ByteView piece : plain) {
      // Gathers the pieces in `out`, to be encrypted there in place.
      if (!piece.empty() && piece.data() != next) std::memmove(next, piece.data(), piece.size());
      next += piece.size();
    }
    const ChaChaPoly message(8, key_, nonce);
    // The tag covers the ciphertext, so encryption has to come first.
    message.Apply(out, out.first(size));
    return size + CopyBytes(out.subspan(size), message.Tag(aad, out.first(size)));
  }
  Begin(true, nonce, size, aad, nullptr);

  EVP_CIPHER_CTX* context = context_.get();
  const bool one_pass = kind_ == AeadKind::kAesCcm;  // CCM takes its whole message in one call
  uint8_t* next = out.data();
  int written = 0;
  for (const ByteView piece : plain) {
    if (piece.empty()) continue;
    if (one_pass) {
      std::memmove(next, piece.data(), piece.size());
    } else {
      Must(EVP_EncryptUpdate(context, next, &written, piece.data(), piece.size()));
    }
    next += piece.size();
  }
  if (one_pass) Must(EVP_EncryptUpdate(context, out.data(), &written, out.data(), size));
  // `next` now stands just past the ciphertext, where the tag belongs. The tag can be read only
  // once the final call has completed it.
  Must(EVP_EncryptFinal_ex(context, next, &written) &&
       EVP_CIPHER_CTX_get_params(context, TagParameter(next).data()));
  return size + kTagSize;
}

Result<MutableBytes> Aead::Open(MutableBytes out, ByteView nonce, ByteView sealed, ByteView aad) {
  // Too short to hold a tag. Reported like a forged message rather than thrown, and it keeps the
  // subtraction below from wrapping.
  if (sealed.size() < kTagSize) return Fail(kErrAuthentication);
  const size_t size = sealed.size() - kTagSize;
  Must(out.size() >= size && AtOrApart(sealed, out.data(), out.first(size)));
  if (core_) {
    Must(nonce.size() == nonce_size());
    const MutableBytes plain = out.first(size);
    if (core_->Decrypt(nonce, aad, sealed.first(size), sealed.subspan(size), plain)) return plain;
    Wipe(plain);
    return Fail(kErrAuthentication);
  }
  if (HasEightRounds()) {
    Must(nonce.size() == nonce_size());
    const ChaChaPoly message(8, key_, nonce);
    // The tag is checked before anything is decrypted, so a refused message leaves `out` untouched
    // and needs no wipe. The comparison takes the same time wherever the tags differ.
    if (!ConstantTimeEqual(message.Tag(aad, sealed.first(size)), sealed.subspan(size))) {
      return Fail(kErrAuthentication);
    }
    message.Apply(out, sealed.first(size));
    return out.first(size);
  }
  Begin(false, nonce, size, aad, sealed.data() + size);

  uint8_t nothing = 0;  // a null destination would mean "associated data"
  // A message of just a tag has size 0, and `out` may then be empty with a null pointer.
  uint8_t* to = size > 0 ? out.data() : &nothing;
  int written = 0;
  // CCM checks the tag in its one update.
  if (EVP_DecryptUpdate(context_.get(), to, &written, sealed.data(), size) > 0 &&
      (kind_ == AeadKind::kAesCcm || EVP_DecryptFinal_ex(context_.get(), to, &written) > 0)) {
    return out.first(size);
  }
  // Drops what the failure put in the thread's error queue, so that a later libcrypto call is not
  // blamed for it.
  ERR_clear_error();
  // GCM and ChaCha20 write out plaintext before the final call has judged the tag. When opening in
  // place this destroys the ciphertext as well.
  Wipe(out.first(size));
  return Fail(kErrAuthentication);
}

Bytes Aead::SealCopy(ByteView nonce, ByteView plain, ByteView aad) {
  Bytes sealed(plain.size() + kTagSize);
  Seal(sealed, nonce, plain, aad);
  return sealed;
}

Result<Bytes> Aead::OpenCopy(ByteView nonce, ByteView sealed, ByteView aad) {
  // Sized by the whole input, as subtracting the tag here would wrap for one shorter than 16
  // bytes; Open refuses those. A 40-byte input is then trimmed to 24.
  Bytes plain(sealed.size());
  plain.resize(TRY(Open(plain, nonce, sealed, aad)).size());
  return plain;
}

}  // namespace kestrune::crypto
