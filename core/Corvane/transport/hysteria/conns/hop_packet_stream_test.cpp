#include "core/Corvane/transport/hysteria/conns/hop_packet_stream.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::hysteria {
namespace {

using test::Loopback;
using test::Must;

TEST(ParsePorts, ReadsListsAndRanges) {
  const struct {
    std::string_view text;
    std::vector<uint16_t> ports;
    std::string_view error;
  } cases[] = {
      {"443", {443}, ""},
      {"1000-1002", {1000, 1001, 1002}, ""},
      {"2000-1998", {1998, 1999, 2000}, ""},
      {"443,443", {443, 443}, ""},
      {"0", {0}, ""},
      {"", {}, "invalid port"},
      {"70000", {}, "invalid port"},
      {"1-2-3", {}, "invalid port range"},
      {"1000-", {}, "invalid port range"},
  };
  for (const auto& c : cases) {
    const auto ports = ParsePorts(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(Must(ports), c.ports) << c.text;
    } else {
      EXPECT_EQ(test::ErrorText(ports), c.error) << c.text;
    }
  }
}

TEST(HopPacketStream, KeepsHearingTheSocketBeforeLastAndReportsOneSource) {
  const PacketStreamPtr server_a = Must(ListenUdp(Loopback()));
  const PacketStreamPtr server_b = Must(ListenUdp(Loopback()));
  std::vector<PacketStreamPtr> opened;
  HopOptions options{.server = IpAddr::LoopbackV4(),
                     .ports = {server_a->LocalAddr().port()},
                     .min_interval = std::chrono::hours(1),
                     .max_interval = std::chrono::hours(1),
                     .open = [&](const Context&) -> Result<PacketStreamPtr> {
                       opened.push_back(TRY(ListenUdp(Loopback())));
                       return opened.back();
                     }};
  const auto hop = Must(HopPacketStream::New({}, options));
  ASSERT_OK(hop->WriteTo(AsBytes("one"), Loopback(1)));
  const Packet first = Must(server_a->ReadPacket());
  EXPECT_EQ(AsText(first.data), "one");
  EXPECT_EQ(first.addr, opened.at(0)->LocalAddr());

  hop->Hop();
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_OK(hop->WriteTo(AsBytes("two"), Loopback(1)));
  EXPECT_EQ(Must(server_a->ReadPacket()).addr, opened.at(1)->LocalAddr());
  // The server still answers the first socket; that reply arrives, from the one source.
  ASSERT_OK(server_b->WriteTo(AsBytes("late"), first.addr));
  const Packet late = Must(hop->ReadPacket());
  EXPECT_EQ(AsText(late.data), "late");
  EXPECT_EQ(late.addr, HopPacketStream::Source());

  hop->Hop();
  // The first socket is closed now.
  EXPECT_FALSE(opened.at(0)->WriteTo(AsBytes("x"), server_a->LocalAddr()));
  hop->Close();
  EXPECT_TRUE(test::FailedWith(hop->ReadPacket(), kErrClosed));
}

TEST(HopPacketStream, StaysOnItsFirstSocketUntilTheHandshakeLetsItMove) {
  std::atomic<int> opened = 0;
  const auto hop =
      Must(HopPacketStream::New({}, {.server = IpAddr::LoopbackV4(),
                                     .ports = {1, 2, 3},
                                     .min_interval = std::chrono::milliseconds(1),
                                     .max_interval = std::chrono::milliseconds(2),
                                     .open = [&](const Context&) -> Result<PacketStreamPtr> {
                                       ++opened;
                                       return ListenUdp(Loopback());
                                     }}));
  // A handshake that spans several intervals keeps the address the server first heard.
  Sleep(100ms);
  EXPECT_EQ(opened, 1);
  hop->StartHopping();
  EXPECT_TRUE(test::WaitFor([&] { return opened > 3; }));
  hop->Close();
}

// A socket may take its time to open, as one through another proxy does: meanwhile the writes of
// the other tasks of that loop go on to the socket they had.
TEST(HopPacketStream, WritesGoOnWhileAMoveWaitsForItsSocket) {
  std::atomic<int> opened = 0;
  const auto hop =
      Must(HopPacketStream::New({}, {.server = IpAddr::LoopbackV4(),
                                     .ports = {1},
                                     .min_interval = std::chrono::hours(1),
                                     .max_interval = std::chrono::hours(1),
                                     .open = [&](const Context&) -> Result<PacketStreamPtr> {
                                       if (opened++ > 0) Sleep(300ms);
                                       return ListenUdp(Loopback());
                                     }}));
  std::atomic<bool> moved = false;
  std::atomic<bool> wrote = false;
  TaskGroup tasks;
  tasks.Spawn(
      [&] {
        tasks.Spawn([&] {
          hop->Hop();
          moved = true;
        });
        tasks.Spawn([&] { wrote = hop->WriteTo(AsBytes("x"), Loopback(1)).has_value(); });
      },
      Placement::kNextLoop);
  EXPECT_TRUE(test::WaitFor([&] { return moved && wrote; }, 5s));
  tasks.Wait();
  EXPECT_EQ(opened, 2);
  hop->Close();
}

// The header is the published one: A1 08, the sequence number, then 00 10 11 18 30 22 30.
TEST(WeChatPacketStream, SendsThePublishedHeaderWithConsecutiveSequenceNumbers) {
  const PacketStreamPtr server = Must(ListenUdp(Loopback()));
  const auto wechat = std::make_shared<WeChatPacketStream>(Must(ListenUdp(Loopback())),
                                                           std::make_shared<DummyObfuscator>());
  ASSERT_OK(wechat->WriteTo(AsBytes("a"), server->LocalAddr()));
  ASSERT_OK(wechat->WriteTo(AsBytes("b"), server->LocalAddr()));
  const Packet one = Must(server->ReadPacket());
  const Packet two = Must(server->ReadPacket());
  ASSERT_EQ(one.data.size(), WeChatPacketStream::kHeaderSize + 1);
  ByteReader first(one.data.view().subspan(2, 4));
  ByteReader second(two.data.view().subspan(2, 4));
  const uint32_t sequence = Must(first.U32());
  EXPECT_LT(sequence, 65536u);
  EXPECT_EQ(Must(second.U32()), sequence + 1);
  for (const Packet* packet : {&one, &two}) {
    const ByteView bytes = packet->data.view();
    EXPECT_EQ(HexEncode(bytes.first(2)), "a108");
    EXPECT_EQ(HexEncode(bytes.subspan(6, 7)), "00101118302230");
  }
  EXPECT_EQ(AsText(one.data.view().subspan(13)), "a");
}

// A datagram laid out by hand, the header before an obfuscated packet whose salt is 00 to 0f and
// whose pad is SHA-256 of "example-key" and the salt: the header is skipped whatever its number.
TEST(WeChatPacketStream, ReadsADatagramLaidOutByHand) {
  const PacketStreamPtr peer = Must(ListenUdp(Loopback()));
  const auto wechat = std::make_shared<WeChatPacketStream>(
      Must(ListenUdp(Loopback())), std::make_shared<XPlusObfuscator>(ToBytes("example-key")));
  const Bytes datagram = test::Hex(
      "a108 7fffffff 00101118302230"
      "000102030405060708090a0b0c0d0e0f 9f6903e868903ddd70");
  ASSERT_OK(peer->WriteTo(datagram, wechat->LocalAddr()));
  EXPECT_EQ(HexEncode(Must(wechat->ReadPacket()).data.view()), "404142434445464748");
}

}  // namespace
}  // namespace kestrune::hysteria
