#include <gtest/gtest.h>

#include <future>

#include "core/wire/ipstack/device.h"
#include "core/wire/ipstack/stack.h"
#include "tests/support/result_matchers.h"

namespace kestrune::ipstack {
namespace {

using namespace std::chrono_literals;
using test::FailedWith;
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

// A pair that waits for room hands every packet over, in order, however far the writer runs ahead;
// a write that waits ends when either end closes.
TEST(MemoryDeviceTest, AWaitingPairLosesNothing) {
  auto [a, b] = MakeDevicePair(8, 3, WhenFull::kWait);
  std::future<void> writer = std::async(std::launch::async, [a] {
    for (int i = 0; i < 40; i += 4) {
      ASSERT_TRUE(a->WritePacket(AsBytes(std::to_string(i))));
      std::vector<Buffer> more;
      for (int j = i + 1; j < i + 4; ++j)
        more.push_back(Buffer::CopyOf(AsBytes(std::to_string(j))));
      ASSERT_TRUE(a->WriteOwnedPackets(more));
    }
  });
  std::vector<Buffer> read(2);
  for (int next = 0; next < 40;) {
    std::this_thread::sleep_for(1ms);
    for (const Buffer& packet : std::span(read).first(Must(b->ReadPackets(read)))) {
      ASSERT_EQ(AsText(packet.view()), std::to_string(next++));
    }
  }
  writer.get();

  for (const bool reader_closes : {true, false}) {
    auto [writing, reading] = MakeDevicePair(8, 1, WhenFull::kWait);
    ASSERT_TRUE(writing->WritePacket(AsBytes("full")));
    std::future<Status> waiting = std::async(
        std::launch::async, [writing] { return writing->WritePacket(AsBytes("waits")); });
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    (reader_closes ? reading : writing)->Close();
    const Status written = waiting.get();
    // Lost for a reader gone, as a link loses it; failed for a device closed under its writer.
    EXPECT_TRUE(reader_closes ? static_cast<bool>(written) : FailedWith(written, kErrClosed));
  }
}

}  // namespace
}  // namespace kestrune::ipstack
