// The AEADs that we write ourselves or take from a less common library, against the test vectors
// that their designers published, and against a flipped bit.
#include <numeric>

#include "base/encoding.h"
#include "core/wire/crypto/aead.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::crypto {
namespace {

using test::Hex;
using test::Must;

Bytes Counting(size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

struct Vector {
  AeadKind kind;
  std::string_view key, nonce, aad, plain, sealed;  // the sealed text is ciphertext and tag
};

// Ascon: the known-answer files of "Ascon v1.2: Submission to NIST" (Count 1, 2 and 34 of the
// 128-bit key files), with key and nonce 00 01 .. 0f.
constexpr std::string_view kCounting16 = "000102030405060708090a0b0c0d0e0f";
constexpr Vector kVectors[] = {
    {AeadKind::kAscon128, kCounting16, kCounting16, "", "", "e355159f292911f794cb1432a0103a8a"},
    {AeadKind::kAscon128a, kCounting16, kCounting16, "", "", "7a834e6f09210957067b10fd831f0078"},
    {AeadKind::kAscon128, kCounting16, kCounting16, "00", "", "944df887cd4901614c5dedbc42fc0da0"},
    {AeadKind::kAscon128, kCounting16, kCounting16, "", "00", "bc18c3f4e39eca7222490d967c79bffc92"},
};

TEST(AeadVectors, SealToThePublishedBytesAndOpenThemAgain) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.sealed);
    Aead aead = Must(Aead::New(v.kind, Hex(v.key)));
    const Bytes nonce = Hex(v.nonce), aad = Hex(v.aad), plain = Hex(v.plain);
    const Bytes sealed = aead.SealCopy(nonce, plain, aad);
    EXPECT_EQ(HexEncode(sealed), v.sealed);
    EXPECT_EQ(Must(aead.OpenCopy(nonce, sealed, aad)), plain);
  }
}

// Every block size and tail that the rates give, in place, with a flipped bit anywhere refused.
TEST(AeadVectors, LongerMessagesRoundTripAndRefuseAFlippedBit) {
  for (const AeadKind kind : {AeadKind::kAscon128, AeadKind::kAscon128a}) {
    Aead aead = Must(Aead::New(kind, Counting(16)));
    const Bytes nonce = Counting(aead.nonce_size());
    for (const size_t size : {1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
      const Bytes plain = Counting(size), aad = Counting(size % 37);
      Bytes sealed = aead.SealCopy(nonce, plain, aad);
      Bytes copy = sealed;
      const MutableBytes opened = Must(aead.Open(copy, nonce, copy, aad));
      EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain) << size;
      for (const size_t at : {size_t{0}, size - 1, size, sealed.size() - 1}) {
        sealed[at] ^= 0x10;
        EXPECT_TRUE(test::FailedWith(aead.OpenCopy(nonce, sealed, aad), kErrAuthentication));
        sealed[at] ^= 0x10;
      }
      EXPECT_FALSE(aead.OpenCopy(nonce, sealed, Counting(size % 37 + 1)));
    }
  }
}

}  // namespace
}  // namespace kestrune::crypto
