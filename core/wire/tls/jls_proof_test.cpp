#include "core/wire/tls/jls_proof.h"

#include "core/wire/tls/fingerprint.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tls::jls {
namespace {

using test::Must;

constexpr Credentials kAlice{"alice", "correct horse"};

Bytes ChromeHello() {
  return Padded(ShapeHello(*FindFingerprint("chrome"), "example.com")).Marshal();
}

TEST(JlsProofTest, SealedHelloProvesOnlyItsOwnCredentials) {
  Bytes message = ChromeHello();
  ASSERT_OK(SealMessage(kAlice, message, MessageType::kClientHello));
  EXPECT_TRUE(ProvesMessage(kAlice, message, MessageType::kClientHello));

  for (const Credentials& other : {Credentials{"alice", "correct horsf"},
                                   Credentials{"alicf", "correct horse"}, Credentials{"", ""}}) {
    EXPECT_FALSE(ProvesMessage(other, message, MessageType::kClientHello)) << other.user;
  }
  // The type is part of what is checked.
  EXPECT_FALSE(ProvesMessage(kAlice, message, MessageType::kServerHello));
}

TEST(JlsProofTest, AnyChangedByteBreaksTheProof) {
  Bytes message = ChromeHello();
  ASSERT_OK(SealMessage(kAlice, message, MessageType::kClientHello));
  for (size_t i = 4; i < message.size(); i += 7) {
    Bytes changed = message;
    changed[i] ^= 0x01;
    EXPECT_FALSE(ProvesMessage(kAlice, changed, MessageType::kClientHello)) << "byte " << i;
  }
}

TEST(JlsProofTest, FreshSeedForEveryHello) {
  Bytes first = ChromeHello();
  Bytes second = first;
  ASSERT_OK(SealMessage(kAlice, first, MessageType::kClientHello));
  ASSERT_OK(SealMessage(kAlice, second, MessageType::kClientHello));
  EXPECT_NE(first, second);
}

TEST(JlsProofTest, AuthDataZeroesTheRandomAlone) {
  Bytes message = ChromeHello();
  ASSERT_OK(SealMessage(kAlice, message, MessageType::kClientHello));
  const Bytes data = Must(AuthData(message, MessageType::kClientHello));
  ASSERT_EQ(data.size(), message.size());
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i], i >= 6 && i < 38 ? 0 : message[i]) << "byte " << i;
  }
  // The random is the seed's ciphertext and tag, which open under the same auth data.
  const std::array<uint8_t, kSeedSize> seed{1, 2, 3};
  const Random random = Must(SealRandom(kAlice, data, seed));
  EXPECT_TRUE(OpensRandom(kAlice, data, random));
  EXPECT_FALSE(OpensRandom(kAlice, ByteView(data).first(data.size() - 1), random));
  EXPECT_FALSE(OpensRandom(kAlice, data, ByteView(random).first(31)));
}

TEST(JlsProofTest, RefusesWhatIsNoHello) {
  const Bytes message = ChromeHello();
  const std::vector<Bytes> refused = {
      Bytes(message.begin(), message.begin() + 38),  // no byte after the random
      Bytes(message.begin(), message.end() - 1),     // length field disagrees
      [&] {
        Bytes wrong = message;
        wrong[0] = 2;
        return wrong;
      }(),  // a ServerHello's type
  };
  for (const Bytes& bytes : refused) {
    EXPECT_EQ(test::ErrorText(AuthData(bytes, MessageType::kClientHello)),
              "jls: invalid ClientHello message");
  }
  EXPECT_EQ(test::ErrorText(SealRandom(kAlice, message, Bytes(15))),
            "jls: random seed must be 16 bytes");
}

}  // namespace
}  // namespace kestrune::tls::jls
