#include <gmock/gmock.h>

#include "base/yaml.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/listener/listener.h"
#include "tests/support/dead_end_tunnel.h"
#include "tests/support/result_matchers.h"
#include "tests/support/windows/played_tun_system.h"

namespace kestrune::listener {
namespace {

const std::vector<std::string> kReplaced = {
    "adapter 1 created", "filters 1 opened", "filters 1 added", "adapter 1 closed",
    "adapter 2 created", "filters 2 opened", "filters 2 added", "filters 1 closed",
    "filters 2 closed",  "adapter 2 closed",
};

// A reload of TUN mode that replaces the adapter of a strict route keeps the old adapter's filters
// until the new adapter has its own, so that what they keep off the other interfaces never passes
// in between; a switch off takes them with the adapter.
TEST(TunReload, KeepsTheStrictRoutesFiltersUntilTheNextAdapterHasItsOwn) {
  test::PlayedTunSystem played;
  test::DeadEndTunnel tunnel;
  Tun config{.enable = true, .auto_route = true, .strict_route = true};
  ReCreateTun(config, tunnel);
  config.mtu = 1400;  // another configuration, which takes another adapter
  ReCreateTun(config, tunnel);
  config.enable = false;
  ReCreateTun(config, tunnel);
  EXPECT_THAT(played.calls(), testing::ElementsAreArray(kReplaced));
}

// So too for a TUN inbound of `listeners`.
TEST(TunReload, KeepsTheFiltersOfANamedInboundUntilTheNextAdapterHasItsOwn) {
  test::PlayedTunSystem played;
  test::DeadEndTunnel tunnel;
  for (const std::string_view mtu : {"9000", "1400", ""}) {
    InboundListenerMap wanted;
    if (!mtu.empty()) {
      wanted["t1"] = test::Must(ParseListener(test::Must(ParseYaml(fmt::format(
          "{{name: t1, type: tun, auto-route: true, strict-route: true, mtu: {}}}", mtu)))));
    }
    PatchInboundListeners(wanted, tunnel, /*drop_old=*/true);
  }
  EXPECT_THAT(played.calls(), testing::ElementsAreArray(kReplaced));
}

// The engine's own connections go on leaving by the interface that the TUN inbound finds for them
// while it closes, until the adapter has gone and with it the routes that lead there: else those of
// that moment, such as a program's through the mixed port or a query to an upstream, would follow
// the routes into an adapter that no stack reads any more, whether TUN mode is switched off or
// replaced by a reload.
TEST(TunReload, TheEnginesOwnConnectionsKeepTheirInterfaceUntilTheAdapterHasGone) {
  test::PlayedTunSystem played;
  std::vector<std::string> finder_as_closed;
  played.WhenCalled([&](const std::string& call) {
    if (!call.starts_with("adapter") || !call.ends_with("closed")) return;
    const bool installed = dialer::ProcessInterfaceFinder().Load() != nullptr;
    finder_as_closed.push_back(call + (installed ? " with the finder" : " without it"));
  });
  test::DeadEndTunnel tunnel;
  Tun config{.enable = true, .auto_route = true, .auto_detect_interface = true};
  ReCreateTun(config, tunnel);
  config.mtu = 1400;
  ReCreateTun(config, tunnel);
  config.enable = false;
  ReCreateTun(config, tunnel);
  EXPECT_THAT(finder_as_closed, testing::ElementsAre("adapter 1 closed with the finder",
                                                     "adapter 2 closed with the finder"));
  EXPECT_EQ(dialer::ProcessInterfaceFinder().Load(), nullptr);
}

}  // namespace
}  // namespace kestrune::listener
