#include "core/wire/crypto/mlkem.h"

#include "base/encoding.h"
#include "core/wire/crypto/shake.h"
#include "tests/support/result_matchers.h"

namespace kestrune::crypto {
namespace {

using test::Must;

// Made with @noble/post-quantum. Case N takes its seed, its randomness and a forged ciphertext from
// SHAKE128("case N"). These are the first cases' shared secrets and their secrets for the forgery.
constexpr std::pair<std::string_view, std::string_view> kFirstSecrets[] = {
    {"113d3b0b8f1aefd5d6720edfd154da38fecb6cb4985508eae67691b1bcf93590",
     "59600e9f07cce608f330d7b7e0c0a892ac73063bc4b8039dd6af5db5b7c877d2"},
    {"016539f4f601390db3abf9a5785e80eb40030257d9626fad02e8fb59d2e63dd1",
     "4cc944f34c3c85aaab92e7fee0d0f204b229ba0512b3ff0bd7653b4a31696d4a"},
    {"74626fbe1eb1efbe8d3f7c787e753d1c901077054d3b633f5e247ab82d1cb19d",
     "24d39593cb11d5f3e76ab727f6e264c197ebcf1bc4391175604f8f47d9254bbf"},
};
// Over 200 cases: the encapsulation key, the ciphertext and those two secrets.
constexpr std::string_view kSha256OfAll =
    "84418d989e273cca8d806248c6261b50313aff0bae73d66f1bf6ff1e13684092";

TEST(MlKemTest, AgreesWithAnotherImplementation) {
  Hasher all(Hash::kSha256);
  for (size_t i = 0; i < 200; ++i) {
    Shake input = Shake::Shake128({AsBytes(fmt::format("case {}", i))});
    Bytes seed(kMlKemSeedSize), random(32), forged(kMlKemCiphertextSize);
    for (Bytes* part : {&seed, &random, &forged}) input.Read(*part);

    const MlKemKey key = Must(MlKemKey::FromSeed(seed));
    const Encapsulation sent = Must(MlKemEncapsulate(key.encapsulation_key(), random));
    const Secret rejection = Must(key.Decapsulate(forged));
    ASSERT_EQ(Must(key.Decapsulate(sent.ciphertext)), sent.secret);
    if (i < std::size(kFirstSecrets)) {
      EXPECT_EQ(HexEncode(sent.secret), kFirstSecrets[i].first);
      EXPECT_EQ(HexEncode(rejection), kFirstSecrets[i].second);
    }
    all.Update(key.encapsulation_key())
        .Update(sent.ciphertext)
        .Update(sent.secret)
        .Update(rejection);
  }
  EXPECT_EQ(HexEncode(all.Sum()), kSha256OfAll);
}

TEST(MlKemTest, RefusesWrongSizesAndCoefficientsOutOfRange) {
  const MlKemKey key = MlKemKey::Generate();
  Bytes public_key = key.encapsulation_key();
  EXPECT_FALSE(key.Decapsulate(Bytes(kMlKemCiphertextSize - 1)));
  EXPECT_FALSE(MlKemEncapsulate(ByteView(public_key).subspan(1)));
  public_key[0] = 0x01;  // the first coefficient becomes 0xd01, which is q
  public_key[1] = 0x0d;
  EXPECT_FALSE(MlKemEncapsulate(public_key));
  public_key[0] = 0x00;
  EXPECT_OK(MlKemEncapsulate(public_key));
}

}  // namespace
}  // namespace kestrune::crypto
