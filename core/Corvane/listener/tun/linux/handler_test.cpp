#include "core/Corvane/listener/tun/handler.h"

#include <gtest/gtest.h>

#include "core/Corvane/component/dialer/dialer.h"
#include "tests/support/core/dropping_tunnel.h"
#include "tests/support/fresh_process.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

// Where only traffic with the core's routing mark may leave, as a user's rules keep the core's own
// traffic from coming back to it, a ping forwarded from the adapter goes out too. The socket is
// opened on the blocking pool, whose threads must be born in the namespace, hence a process of its
// own.
void ForwardsPingsWithTheDefaultRoutingMark() {
  const test::Namespace ns("tunmark");
  const test::InNamespace inside(ns);
  ns.AddLinkPair("kt0", "kt1");
  ns.Ip({"address", "add", "10.9.8.1/24", "dev", "kt0"});
  ns.Ip({"rule", "add", "pref", "100", "not", "fwmark", "7", "unreachable"});

  test::DroppingTunnel tunnel;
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
  test::ExpectPassInAProcessOfItsOwn(ForwardsPingsWithTheDefaultRoutingMark);
}

}  // namespace
}  // namespace kestrune::tun
