#include "platform/socket_owner.h"

#include "platform/files.h"
#include "platform/socket.h"
#include "platform/windows/socket_address.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

// Some systems name no owner in these tables; the rows must be found all the same, which shows
// that their addresses and ports are read right.
TEST(SocketOwner, FindsConnectionsInTheSystemsTables) {
  const SocketHandle listener = Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {}));
  ASSERT_TRUE(Listen(listener, {IpAddr::LoopbackV4(), 0}, {}));
  const AddrPort server = LocalAddress(listener);
  const SocketHandle client = Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {}));
  while (Connect(client, server).would_block) Sleep(1);
  SocketHandle accepted = kNoSocket;
  AddrPort peer;
  while (Accept(listener, accepted, peer).would_block) Sleep(1);

  const std::string self = Must(ExecutablePath()).string();
  const SocketOwner owner =
      Must(FindSocketOwner({false, LocalAddress(client), server}, SearchEffort::kThorough));
  EXPECT_TRUE(owner.path.empty() || owner.path == self) << owner.path;
  EXPECT_TRUE(FindSocketOwner({false, LocalAddress(client), {}}, SearchEffort::kThorough));
  const AddrPort elsewhere{IpAddr::LoopbackV4(), static_cast<uint16_t>(server.port ^ 1)};
  EXPECT_FALSE(FindSocketOwner({false, elsewhere, server}, SearchEffort::kThorough));
  // A quick search, which a loop's thread makes for each new connection, reads none of the tables,
  // which take long on a machine of many connections: it leaves every answer, even that there is
  // no such socket, to a thorough one.
  for (const AddrPort local : {LocalAddress(client), elsewhere}) {
    const Result<SocketOwner> quick = FindSocketOwner({false, local, server}, SearchEffort::kQuick);
    ASSERT_TRUE(quick) << test::ErrorText(quick);
    EXPECT_EQ(quick->path, "");
  }

  const SocketHandle udp = Must(OpenSocket(SocketKind::kDatagram, IpAddr::AnyV4(), {}));
  ASSERT_TRUE(Bind(udp, {IpAddr::AnyV4(), 0}));
  const AddrPort bound{IpAddr::LoopbackV4(), LocalAddress(udp).port};
  EXPECT_TRUE(FindSocketOwner({true, bound, {}}, SearchEffort::kQuick));
  EXPECT_TRUE(FindSocketOwner({true, bound, {}}, SearchEffort::kThorough));
  // Another machine's datagram comes from none of this machine's sockets bound to any address.
  const AddrPort foreign{Must(IpAddr::Parse("192.0.2.7")), bound.port};
  EXPECT_FALSE(FindSocketOwner({true, foreign, {}}, SearchEffort::kThorough));
  for (const SocketHandle socket : {listener, client, accepted, udp}) CloseSocket(socket);
}

}  // namespace
}  // namespace kestrune::platform
