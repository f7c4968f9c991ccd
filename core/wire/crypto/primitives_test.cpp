/*
 * Checks constant-time comparison, the AEADs, HMAC, Curve25519 and HPKE, largely by comparing
 * their output with fixed answers in hexadecimal. The AEAD tests also use one object for many
 * messages, to show that neither a seal nor a failed open leaves state that spoils the next call.
 * Must unwraps results that have to succeed, while refusals are expected as false or as a
 * particular error. The tests share no objects, so they can run in any order.
 */
#include <numeric>

#include "base/encoding.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/hpke.h"
#include "core/wire/crypto/secret.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::crypto {
namespace {

using test::Hex;
using test::Must;

// Gives 00 01 02 and so on. Up to 256 bytes no value repeats, so a key or nonce with bytes swapped
// or dropped would change the result.
Bytes Counting(size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(ConstantTimeEqualTest, EqualsOnlyTheWholeSameBytes) {
  // The unequal pairs differ in the last byte, in the first, or in length either way, which
  // catches a comparison that stops early or looks only at the shorter input.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"secret", "secret", true},  {"", "", true},
      {"secret", "secreT", false}, {"secret", "Secret", false},
      {"secret", "secre", false},  {"secre", "secret", false},
      {"secret", "", false},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(ConstantTimeEqual(AsBytes(a), AsBytes(b)), equal) << a << " against " << b;
  }
}

TEST(AeadTest, OneObjectSealsAndOpensAgainAndAgain) {
  const std::tuple<AeadKind, size_t, std::string_view> cases[] = {
      {AeadKind::kAesGcm, 16, "fb09cba209977841a36b7e50a33428ab4f5c15b002"},
      {AeadKind::kAesCcm, 24, "77f08eaf23d2c6c1caf7aac4681f691bd4cbdcb0bd"},
      {AeadKind::kChaCha20Poly1305, 32, "e19e646c46808b3e0576182d42cbedebdfacc9c016"},
      {AeadKind::kXChaCha20Poly1305, 32, "f6a76313ff01d07fdd1e9418968d4e6ec0a979104b"},
  };
  for (const auto& [kind, key_size, expected] : cases) {
    Aead aead = Must(Aead::New(kind, Counting(key_size)));
    const Bytes nonce = Counting(aead.nonce_size());
    const ByteView aad = AsBytes("aad");
    // The second round repeats the first on the same object, after opens that failed, and must
    // give the same bytes.
    for (int round = 0; round < 2; ++round) {
      Bytes sealed(5 + Aead::kTagSize);
      // The text comes in pieces with an empty one between them, which must not change the output.
      aead.SealPieces(sealed, nonce, {AsBytes("he"), {}, AsBytes("llo")}, aad);
      EXPECT_EQ(HexEncode(sealed), expected);
      // Fails because the aad is left out.
      EXPECT_TRUE(test::FailedWith(aead.OpenCopy(nonce, sealed), kErrAuthentication));
      // Uses one buffer for input and output, so the checks that need the sealed bytes come before
      // it.
      EXPECT_EQ(AsText(Must(aead.Open(sealed, nonce, sealed, aad))), "hello");

      Bytes empty = aead.SealCopy(nonce, {});
      EXPECT_OK(aead.OpenCopy(nonce, empty));
      // With no text, the sealed bytes are the tag alone; this flips one bit of it.
      empty[0] ^= 1;
      EXPECT_FALSE(aead.OpenCopy(nonce, empty));
    }
  }
}

// XChaCha20's subkey comes from the nonce's first 16 bytes: one object that meets nonces in any
// order, sharing that start or not, seals and opens each as a fresh object does.
TEST(AeadTest, XChaChaSealsEachNonceAsAFreshObjectDoes) {
  const Bytes key = Counting(32);
  Aead aead = Must(Aead::New(AeadKind::kXChaCha20Poly1305, key));
  Bytes nonce = Counting(24);
  // Bytes 0 and 15 lie in the part that makes the subkey, 16 and 23 after it. Changing a byte
  // twice restores it, so the second step is back at the nonce that Counting gave.
  for (const size_t at : {23, 23, 0, 15, 16, 15, 23}) {
    nonce[at] ^= 0x5a;
    const Bytes plain = Counting(40 + at);
    Aead fresh = Must(Aead::New(AeadKind::kXChaCha20Poly1305, key));
    const Bytes sealed = aead.SealCopy(nonce, plain);
    EXPECT_EQ(sealed, fresh.SealCopy(nonce, plain)) << at;
    EXPECT_EQ(Must(aead.OpenCopy(nonce, sealed)), plain) << at;
    Bytes other_nonce = nonce;
    other_nonce[at == 0 ? 1 : 0] ^= 1;  // another subkey, then this one's again
    EXPECT_FALSE(aead.OpenCopy(other_nonce, sealed)) << at;
    EXPECT_EQ(Must(aead.OpenCopy(nonce, sealed)), plain) << at;
  }
}

// RFC 4231, 4.7.
TEST(HmacTest, HashesAKeyThatIsLongerThanABlock) {
  // SHA-256 works on blocks of 64 bytes, so HMAC first hashes this key of 131 bytes down to 32.
  EXPECT_EQ(HexEncode(Hmac(Hash::kSha256, Bytes(131, 0xaa),
                           {AsBytes("Test Using Larger Than Block-Size Key - Hash Key First")})),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 2104, RFC 2202 and RFC 4231, each second case, with the message in two pieces: the one-shot
// function and a running HMAC give the published tag for each block size.
TEST(HmacTest, GivesThePublishedTagForEachHash) {
  const std::pair<Hash, const char*> cases[] = {
      {Hash::kMd5, "750c783e6ab0b503eaa86e310a5db738"},
      {Hash::kSha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Hash::kSha224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {Hash::kSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Hash::kSha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "2"
       "1649"},
      {Hash::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0"
       "e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& [hash, tag] : cases) {
    EXPECT_EQ(HexEncode(Hmac(hash, AsBytes("Jefe"),
                             {AsBytes("what do ya want "), AsBytes("for nothing?")})),
              tag);
    HmacHasher running(hash, AsBytes("Jefe"));
    running.Update(AsBytes("what do ya want ")).Update(AsBytes("for nothing?"));
    EXPECT_EQ(HexEncode(running.Sum()), tag);
  }
}

// RFC 8032, 7.1.
TEST(Curve25519Test, SignsAsPublishedAndRefusesALowOrderPoint) {
  const Bytes seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(HexEncode(Ed25519PublicKey(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKey(seed), {}, Ed25519Sign(seed, {})));
  // The signature was made for the empty message and must not pass for another one.
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKey(seed), seed, Ed25519Sign(seed, {})));
  // A point of low order would give the same output for every private key, so the call has to
  // fail.
  EXPECT_FALSE(X25519(seed, Bytes(32)));
}

// RFC 9180, A.1.1.
TEST(HpkeTest, OpensThePublishedMessage) {
  HpkeContext receiver = Must(HpkeContext::Receiver(
      {}, Hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8"),
      Hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431"),
      AsBytes("Ode on a Grecian Urn")));
  const Bytes sealed = Hex(
      "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");
  EXPECT_EQ(AsText(Must(receiver.Open(sealed, AsBytes("Count-0")))),
            "Beauty is truth, truth beauty");
  // The context derives each nonce from a count of the messages opened, so the first message does
  // not open a second time.
  EXPECT_FALSE(receiver.Open(sealed, AsBytes("Count-0")));
}

}  // namespace
}  // namespace kestrune::crypto
