#include <gtest/gtest.h>

#include "core/wire/ipstack/device.h"
#include "core/wire/ipstack/stack.h"

namespace kestrune::ipstack {
namespace {

TEST(MemoryDeviceTest, CarriesPacketsBothWaysAndEndsOnClose) {
  auto [a, b] = MakeDevicePair(64, 2);
  ASSERT_TRUE(a->WritePacket(AsBytes("one")));
  ASSERT_TRUE(b->WritePacket(AsBytes("two")));
  EXPECT_EQ(AsText(b->ReadPacket()->view()), "one");
  EXPECT_EQ(AsText(a->ReadPacket()->view()), "two");

  // Past the queue's bound packets are lost, not waited for; past the MTU they are refused.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->WritePacket(AsBytes("x")));
  EXPECT_TRUE(b->ReadPacket());
  EXPECT_TRUE(b->ReadPacket());
  EXPECT_FALSE(a->WritePacket(Bytes(65)));

  b->Close();
  EXPECT_TRUE(b->ReadPacket().error().Is(kErrClosed));
  EXPECT_TRUE(a->WritePacket(AsBytes("lost")));
  EXPECT_EQ(a->Mtu(), 64u);
}

}  // namespace
}  // namespace kestrune::ipstack
