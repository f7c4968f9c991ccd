#include "core/Corvane/transport/ssr/tools.h"

#include "tests/support/hex.h"

namespace kestrune::ssr {
namespace {

TEST(XorShift128Plus, DrawsAsTheProtocolsAgree) {
  XorShift128Plus random;
  random.InitFromBin(test::Hex("0100000000000000 0200000000000000"));
  EXPECT_EQ(random.Next(), 8388677u);
  // The length takes the place of the first two bytes, before four draws are thrown away.
  XorShift128Plus with_length;
  with_length.InitFromBinAndLength(test::Hex("ffff 0000000000000000000000000000"), 1500);
  XorShift128Plus by_hand;
  by_hand.InitFromBin(test::Hex("dc05 000000000000 0000000000000000"));
  for (int i = 0; i < 4; ++i) by_hand.Next();
  EXPECT_EQ(with_length.Next(), by_hand.Next());
  // A short seed is padded with zeros.
  XorShift128Plus short_seed;
  short_seed.InitFromBin(test::Hex("01"));
  random.InitFromBin(test::Hex("0100000000000000 0000000000000000"));
  EXPECT_EQ(short_seed.Next(), random.Next());
}

}  // namespace
}  // namespace kestrune::ssr
