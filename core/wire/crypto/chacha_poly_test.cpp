/*
 * Tests the ChaCha construction in two ways. At twenty rounds ChaChaPoly itself is compared with
 * Aead on random input, and at eight rounds Aead is held to a published key stream and must reject
 * a changed message.
 */
#include "core/wire/crypto/chacha_poly.h"

#include "base/encoding.h"
#include "core/wire/crypto/aead.h"
#include "platform/random.h"
#include "tests/support/result_matchers.h"

namespace kestrune::crypto {
namespace {

using test::Must;

TEST(ChaChaPoly, AgreesWithLibcryptoAtTwentyRounds) {
  for (const AeadKind kind : {AeadKind::kChaCha20Poly1305, AeadKind::kXChaCha20Poly1305}) {
    // The sizes surround the 64-byte key stream block. The additional data, `size % 21` bytes
    // long, comes out at 0, 1, 2, 13 or 16.
    for (const size_t size : {0, 1, 16, 63, 64, 65, 1000}) {
      const Bytes key = platform::RandomBytes(32);
      Aead aead = Must(Aead::New(kind, key));
      const Bytes nonce = platform::RandomBytes(aead.nonce_size());
      const Bytes aad = platform::RandomBytes(size % 21);
      Bytes message = platform::RandomBytes(size);
      const Bytes expected = aead.SealCopy(nonce, message, aad);

      const ChaChaPoly ours(20, key, nonce);
      // Encrypts in place first, for the tag is taken over the ciphertext.
      ours.Apply(message, message);
      Append(message, ours.Tag(aad, message));
      EXPECT_EQ(message, expected) << size;
    }
  }
}

// The second block of test case 1 in draft-strombergson-chacha-test-vectors.
TEST(ChaChaPoly, EightRoundsGiveThePublishedKeyStreamAndRefuseForgeries) {
  const Bytes nonce(12);
  Aead aead = Must(Aead::New(AeadKind::kChaCha8Poly1305, Bytes(32)));
  Bytes sealed = aead.SealCopy(nonce, Bytes(16));
  // Encrypting zeros shows the key stream itself.
  EXPECT_EQ(HexEncode(ByteView(sealed).first(16)), "d2aefa0deaa5c151bf0adb6c01f2a5ad");
  EXPECT_EQ(Must(aead.OpenCopy(nonce, sealed)), Bytes(16));
  sealed[3] ^= 1;
  EXPECT_TRUE(test::FailedWith(aead.OpenCopy(nonce, sealed), kErrAuthentication));
}

}  // namespace
}  // namespace kestrune::crypto
