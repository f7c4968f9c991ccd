#include "core/Corvane/listener/inner/inner.h"

#include "tests/support/result_matchers.h"

namespace kestrune::inner {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Must;

struct KeepingTunnel final : Tunnel {
  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override {
    (void)conn->Write(AsBytes(fmt::format("{} {} {} {}", metadata->type, metadata->process,
                                          metadata->special_proxy, metadata->RemoteAddress())));
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr) override { packets.push_back(packet); }

  std::vector<UDPPacketPtr> packets;
};

TEST(Inner, AStreamEntersTheDispatcherAsTheEnginesOwn) {
  KeepingTunnel tunnel;
  const StreamPtr conn = Must(HandleTcp(&tunnel, "a.example:80", "exit"));
  EXPECT_EQ(AsText(Must(ReadAll(*conn, 99))), "Inner corvane exit a.example:80");
  EXPECT_FALSE(HandleTcp(&tunnel, "a.example", ""));
  EXPECT_EQ(ErrorText(HandleTcp(nullptr, "a.example:80", "")), "tunnel uninitialized");
}

TEST(Inner, EachDatagramConnectionIsASessionWithABoundedQueue) {
  KeepingTunnel tunnel;
  const auto [conn, to] = Must(HandleUdp(&tunnel, "udp", "a.example:53", ""));
  ASSERT_OK(conn->WriteTo(AsBytes("a"), to));
  ASSERT_OK(Must(HandleUdp(&tunnel, "udp", "a.example:53", "")).conn->WriteTo(AsBytes("b"), to));
  EXPECT_NE(tunnel.packets.at(0)->LocalAddr(), tunnel.packets.at(1)->LocalAddr());

  for (uint8_t i = 0; i < 200; ++i) ASSERT_OK(tunnel.packets[0]->WriteBack({{i}}, to));
  for (uint8_t i = 0; i < 128; ++i) ASSERT_EQ(ToBytes(Must(conn->ReadPacket()).data), Bytes{i});
  conn->SetReadDeadline(After(1ms));
  EXPECT_TRUE(FailedWith(conn->ReadPacket(), kErrTimeout));
  conn->Close();
  EXPECT_TRUE(FailedWith(tunnel.packets[0]->WriteBack({}, to), kErrClosed));
  EXPECT_TRUE(FailedWith(conn->WriteTo({}, to), kErrClosed));
}

}  // namespace
}  // namespace kestrune::inner
