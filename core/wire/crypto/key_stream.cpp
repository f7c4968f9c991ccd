/*
 * Provides stream ciphers behind one Apply: RC4 is computed here, while AES in CTR or CFB mode and
 * ChaCha20 run in a libcrypto context. New checks the sizes and sets up one of the two, and Apply
 * goes by whether `rc4_` is set. The position in the stream is kept between calls, so a message
 * may be passed in parts, in order.
 */
#include "core/wire/crypto/key_stream.h"

#include <sodium.h>

#include <numeric>

#include "core/wire/crypto/openssl.h"

namespace kestrune::crypto {
namespace {

const EVP_CIPHER* Fetch(const char* name) {
  return MustHave(EVP_CIPHER_fetch(nullptr, name, nullptr));
}

CipherContext NewContext(const EVP_CIPHER* cipher, Direction direction, ByteView key, ByteView iv) {
  CipherContext context(MustHave(EVP_CIPHER_CTX_new()));
  Must(EVP_CipherInit_ex2(context.get(), cipher, key.data(), iv.data(),
                          direction == Direction::kEncrypt, nullptr));
  return context;
}

Result<CipherContext> NewAes(KeyStreamKind kind, Direction direction, ByteView key, ByteView iv) {
  // Fetched at the first use and kept for the life of the process, as a fetch looks the cipher up
  // by name.
  static const std::array kCtr = {Fetch("AES-128-CTR"), Fetch("AES-192-CTR"), Fetch("AES-256-CTR")};
  static const std::array kCfb = {Fetch("AES-128-CFB"), Fetch("AES-192-CFB"), Fetch("AES-256-CFB")};
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail("invalid AES key size {}", key.size());
  }
  if (iv.size() != kAesBlockSize) return Fail("invalid IV size {}", iv.size());
  const auto& ciphers = kind == KeyStreamKind::kAesCtr ? kCtr : kCfb;
  // Key sizes 16, 24 and 32 give the indexes 0, 1 and 2. The direction matters for CFB, which
  // feeds the ciphertext back; CTR is the same both ways.
  return NewContext(ciphers[key.size() / 8 - 2], direction, key, iv);
}

Result<CipherContext> NewChaCha20(ByteView key, ByteView iv) {
  static const EVP_CIPHER* const kCipher = Fetch("ChaCha20");
  if (key.size() != 32) return Fail("invalid key size {}", key.size());
  Secret used_key = ToSecret(key);
  if (iv.size() == 24) {
    // A 24-byte nonce is the extended form: its first 16 bytes and the key make a new key, and the
    // last 8 go on as an ordinary nonce.
    crypto_core_hchacha20(used_key.data(), iv.data(), key.data(), nullptr);
    iv = iv.subspan(16);
  }
  if (iv.size() != 8 && iv.size() != 12) return Fail("invalid IV size {}", iv.size());
  // libcrypto takes counter and nonce as one block, and carries from its first word to its second.
  std::array<uint8_t, 16> block{};
  // The nonce sits at the end and the zeros before it are the counter, which so starts at 0: 4
  // bytes of it for a nonce of 12, 8 for a nonce of 8.
  CopyBytes(MutableBytes(block).last(iv.size()), iv);
  return NewContext(kCipher, Direction::kEncrypt, used_key, block);
}

}  // namespace

// The key must not be empty, for its size is a divisor here; New checks that. `other` is a byte
// and wraps at 256, the size of the table.
KeyStream::Rc4::Rc4(ByteView key) {
  std::iota(s.begin(), s.end(), 0);
  uint8_t other = 0;
  for (size_t at = 0; at < s.size(); ++at) {
    other += s[at] + key[at % key.size()];
    std::swap(s[at], s[other]);
  }
}

uint8_t KeyStream::Rc4::Next() {
  j += s[++i];
  std::swap(s[i], s[j]);
  // The cast brings the sum back into the table: 200 + 100 is 300, which becomes 44.
  return s[uint8_t(s[i] + s[j])];
}

Result<KeyStream> KeyStream::New(KeyStreamKind kind, Direction direction, ByteView key,
                                 ByteView iv) {
  KeyStream stream;
  if (kind == KeyStreamKind::kRc4) {
    // RC4 takes no IV, so `iv` is ignored.
    if (key.empty()) return Fail("invalid key size 0");
    stream.rc4_ = std::make_unique<Rc4>(key);
  } else if (kind == KeyStreamKind::kChaCha20) {
    stream.context_ = TRY(NewChaCha20(key, iv));
  } else {
    stream.context_ = TRY(NewAes(kind, direction, key, iv));
  }
  return stream;
}

void KeyStream::Apply(MutableBytes out, ByteView in) {
  // The library takes the length as an int, hence the upper limit.
  Must(out.size() >= in.size() && in.size() <= INT_MAX);
  if (rc4_) {
    for (size_t at = 0; at < in.size(); ++at) out[at] = in[at] ^ rc4_->Next();
  } else if (!in.empty()) {
    int written = 0;
    // These modes give a byte for each byte taken, so `written` needs no look and no final call
    // follows.
    Must(EVP_CipherUpdate(context_.get(), out.data(), &written, in.data(), in.size()));
  }
}

}  // namespace kestrune::crypto
