#include "core/Corvane/adapter/inbound/listen.h"

#include "core/runtime/socket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::inbound {
namespace {

// The unspecified IPv6 address stands for every address, as an empty host does: an inbound or a
// bind address of "::" takes IPv4 clients too, those of the machine itself among them, and answers
// them.
TEST(ListenTest, TheUnspecifiedIPv6AddressTakesIPv4Clients) {
  const ListenConfig config;
  const StreamListenerPtr listener = test::Must(config.Listen("[::]:0"));
  const AddrPort stream_side{IpAddr::LoopbackV4(), listener->Addr().port()};
  EXPECT_OK(ConnectTcp({}, stream_side));
  listener->Close();

  const PacketStreamPtr socket = test::Must(config.ListenPacket("[::]:0", /*answering=*/false));
  const PacketStreamPtr client = test::Must(ListenUdp({IpAddr::LoopbackV4(), 0}));
  ASSERT_OK(
      client->WriteTo(AsBytes("ping"), AddrPort{IpAddr::LoopbackV4(), socket->LocalAddr().port()}));
  socket->SetReadDeadline(After(test::kPatience));
  const Packet packet = test::Must(socket->ReadPacket());
  EXPECT_EQ(AsText(packet.data), "ping");
  ASSERT_OK(socket->WriteTo(AsBytes("pong"), packet.addr));
  client->SetReadDeadline(After(test::kPatience));
  EXPECT_EQ(AsText(test::Must(client->ReadPacket()).data), "pong");
  socket->Close();
}

}  // namespace
}  // namespace kestrune::inbound
