#include "core/Corvane/listener/tun/handler.h"

#include <gtest/gtest.h>

#include "core/Corvane/component/dialer/dialer.h"
#include "tests/support/fresh_process.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

class Unused final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

// Where only traffic with the core's routing mark may leave, as a user's rules keep the core's own
// traffic from coming back to it, a ping forwarded from the adapter goes out too. The socket is
// opened on the blocking pool, whose threads must be born in the namespace, hence a process of its
// own.
void ForwardsPingsWithTheDefaultRoutingMark() {
  const test::Namespace ns("tunmark");
  const test::InNamespace inside(ns);
  ns.Ip({"link", "add", "kt0", "type", "veth", "peer", "name", "kt1"});
  ns.Ip({"link", "set", "kt0", "up"});
  ns.Ip({"link", "set", "kt1", "up"});
  ns.Ip({"address", "add", "10.9.8.1/24", "dev", "kt0"});
  ns.Ip({"rule", "add", "pref", "100", "not", "fwmark", "7", "unreachable"});

  Unused tunnel;
  const Handler handler(
      bridge::ListenerHandler(tunnel, InboundType::kTun, {.in_name = "DEFAULT-TUN"}, {}), {});
  const IpAddr client = IpAddr::V4(198, 18, 0, 1);
  const IpAddr beyond = IpAddr::V4(10, 9, 8, 2);
  EXPECT_FALSE(handler.PrepareConnection("icmp", client, beyond));  // the rule is in force
  dialer::SetDefaultRoutingMark(7);
  const auto socket = handler.PrepareConnection("icmp", client, beyond);
  ASSERT_OK(socket);
  EXPECT_NE(*socket, nullptr);
}

TEST(TunHandler, ForwardsPingsWithTheDefaultRoutingMark) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test::RunAndExit(ForwardsPingsWithTheDefaultRoutingMark), testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace kestrune::tun
