#include "core/Corvane/listener/tun/named.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/yaml.h"
#include "tests/support/result_matchers.h"

namespace kestrune::listener {
namespace {

// An entry of `listeners` has its own defaults, not those of the `tun` section.
TEST(NamedTun, TakesTheEntrysOwnKeysAndOpensNothingYet) {
  const Value entry =
      test::Must(ParseYaml("{name: t1, stack: system, mtu: 1400, strict-route: true}"));
  const TunOption option = test::Must(DecodeAs<TunOption>(entry, kInboundDecoder));
  EXPECT_EQ(option.name, "t1");
  EXPECT_EQ(option.tun.stack, TUNStack::kSystem);
  EXPECT_EQ(option.tun.mtu, 1400u);
  EXPECT_TRUE(option.tun.strict_route);
  EXPECT_EQ(option.tun.dns_hijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_FALSE(option.tun.auto_route || option.tun.auto_detect_interface || option.tun.recvmsgx);
  EXPECT_TRUE(option.tun.inet4_address.empty());

  const InboundListenerPtr inbound = test::Must(NewTun(option));
  EXPECT_EQ(inbound->Name(), "t1");
  EXPECT_EQ(inbound->Address(), "");
  // Another port-exclusion list is another inbound.
  TunOption changed = option;
  changed.tun.exclude_dst_port = {443};
  EXPECT_NE(test::Must(NewTun(changed))->Config(), inbound->Config());
}

}  // namespace
}  // namespace kestrune::listener
