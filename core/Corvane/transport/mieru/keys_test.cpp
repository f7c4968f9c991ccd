#include "core/Corvane/transport/mieru/keys.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace kestrune::mieru {
namespace {

using test::Hex;

TEST(MieruKeys, MatchTheWorkedValues) {
  const Key hashed = HashPassword("alice", "secret");
  EXPECT_EQ(Bytes(hashed.begin(), hashed.end()),
            Hex("67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c"));
  // 1700000000 lies nearer 1700000040 than 1699999920.
  const std::array<Key, 3> keys = ReceiverKeys(hashed, 1700000000);
  EXPECT_EQ(Bytes(keys[0].begin(), keys[0].end()),
            Hex("5a6f31e64d069e26a69872e574c1fac00d5bad8595de4f01744b11ea596c315a"));
  EXPECT_EQ(Bytes(keys[1].begin(), keys[1].end()),
            Hex("89cc354f627e9138768c9b89d745ae85ce78bce2d9a0408fafffc9f197571fe8"));
  EXPECT_EQ(Bytes(keys[2].begin(), keys[2].end()),
            Hex("6922db48b550f98cd9f14aa7a67b666f65d1dc59e2431fff655b12b333054a9b"));
  // Halfway rounds up; just below it rounds down.
  EXPECT_EQ(KeyAt(hashed, 1700000040 - 60), keys[0]);
  EXPECT_EQ(KeyAt(hashed, 1700000040 - 61), keys[1]);
  EXPECT_EQ(KeyAt(hashed, 1700000040 + 59), keys[0]);
}

TEST(MieruKeys, HintTheUserInTheNonce) {
  Bytes head = Hex("000102030405060708090a0b0c0d0e0f");
  const std::array<uint8_t, 4> hint = UserHint("alice", head);
  EXPECT_EQ(Bytes(hint.begin(), hint.end()), Hex("4e3b9a70"));
  const Nonce nonce = NewNonce("alice");
  EXPECT_TRUE(HasHint("alice", nonce));
  EXPECT_FALSE(HasHint("bob", nonce));
}

TEST(MieruKeys, CountNoncesOnWithCarry) {
  Nonce nonce{};
  nonce[22] = 0x01;
  nonce[23] = 0xff;
  Increment(nonce);
  EXPECT_EQ(nonce[22], 0x02);
  EXPECT_EQ(nonce[23], 0x00);
  nonce.fill(0xff);
  Increment(nonce);
  EXPECT_EQ(nonce, Nonce{});
}

}  // namespace
}  // namespace kestrune::mieru
