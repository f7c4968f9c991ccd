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
constexpr std::string_view kAegisKey256 =
    "1001000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kAegisNonce256 =
    "1000020000000000000000000000000000000000000000000000000000000000";
constexpr Vector kVectors[] = {
    {AeadKind::kAscon128, kCounting16, kCounting16, "", "", "e355159f292911f794cb1432a0103a8a"},
    {AeadKind::kAscon128a, kCounting16, kCounting16, "", "", "7a834e6f09210957067b10fd831f0078"},
    {AeadKind::kAscon128, kCounting16, kCounting16, "00", "", "944df887cd4901614c5dedbc42fc0da0"},
    {AeadKind::kAscon128, kCounting16, kCounting16, "", "00", "bc18c3f4e39eca7222490d967c79bffc92"},
    // AEGIS: test vectors 1 to 3 of each in "The AEGIS Family of Authenticated Encryption
    // Algorithms".
    {AeadKind::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
     "", "00000000000000000000000000000000",
     "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
    {AeadKind::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
     "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
    {AeadKind::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
     "0001020304050607", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84"
     "cc6f3372f6aa1bb82388d695c3962d9a"},
    {AeadKind::kAegis256, kAegisKey256, kAegisNonce256, "", "00000000000000000000000000000000",
     "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
    {AeadKind::kAegis256, kAegisKey256, kAegisNonce256, "", "", "e3def978a0f054afd1e761d7553afba3"},
    {AeadKind::kAegis256, kAegisKey256, kAegisNonce256, "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711"
     "8d86f91ee606e9ff26a01b64ccbdd91d"},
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
  for (const AeadKind kind :
       {AeadKind::kAscon128, AeadKind::kAscon128a, AeadKind::kAegis128L, AeadKind::kAegis256}) {
    Aead aead = Must(Aead::New(kind, Counting(kind == AeadKind::kAegis256 ? 32 : 16)));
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

// Processors without AES instructions take our own round, which must give the same bytes.
TEST(AeadVectors, AegisGivesTheSameBytesWithAndWithoutAesInstructions) {
  ASSERT_TRUE(HasAesInstructions()) << "the test machine has no AES instructions to compare with";
  for (const bool wide : {true, false}) {
    const Bytes key = Counting(wide ? 16 : 32), nonce = Counting(wide ? 16 : 32);
    for (const size_t size : {0, 5, 16, 32, 33, 200}) {
      Bytes hardware = Counting(size), software = Counting(size);
      std::array<uint8_t, 16> hardware_tag, software_tag;
      NewAegis(wide, key, true)->Encrypt(nonce, Counting(size / 3), hardware, hardware_tag);
      NewAegis(wide, key, false)->Encrypt(nonce, Counting(size / 3), software, software_tag);
      EXPECT_EQ(hardware, software);
      EXPECT_EQ(hardware_tag, software_tag);
      EXPECT_TRUE(
          NewAegis(wide, key, false)->Decrypt(nonce, Counting(size / 3), software, hardware_tag));
      EXPECT_EQ(software, Counting(size));
    }
  }
}

}  // namespace
}  // namespace kestrune::crypto
