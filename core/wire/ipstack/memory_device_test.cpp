#include <gtest/gtest.h>

#include "core/wire/ipstack/device.h"
#include "core/wire/ipstack/stack.h"
#include "tests/support/result_matchers.h"

namespace kestrune::ipstack {
namespace {

using test::Must;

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

// Packets given up together arrive in order; one too long is refused while the rest go, and past
// the queue's bound they are lost.
TEST(MemoryDeviceTest, QueuesOwnedPacketsTogether) {
  auto [a, b] = MakeDevicePair(4, 3);
  std::vector<Buffer> packets;
  for (const std::string_view text : {"one", "too long", "two", "six", "ten"}) {
    packets.push_back(Buffer::CopyOf(AsBytes(text)));
  }
  EXPECT_TRUE(a->WriteOwnedPackets(packets).error().Is(kErrMessageTooLong));
  std::vector<Buffer> read(8);
  ASSERT_EQ(Must(b->ReadPackets(read)), 3u);
  EXPECT_EQ(AsText(read[0].view()), "one");
  EXPECT_EQ(AsText(read[1].view()), "two");
  EXPECT_EQ(AsText(read[2].view()), "six");

  b->Close();
  EXPECT_TRUE(b->ReadPacket().error().Is(kErrClosed));
  EXPECT_TRUE(a->WriteOwnedPackets(packets));
  a->Close();
  EXPECT_TRUE(a->WriteOwnedPackets(packets).error().Is(kErrClosed));
}

}  // namespace
}  // namespace kestrune::ipstack
