#include "core/Corvane/transport/shadowquic/congestion.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"
#include "tests/support/quic/fake_connection.h"
#include "tests/support/result_matchers.h"

namespace kestrune::shadowquic {
namespace {

using tuic::congestion_v2::BbrSender;
using tuic::congestion_v2::BrutalSender;

constexpr uint64_t kMbps = 125'000;  // bytes per second

// Brutal's rate, 0 for BBR, -1 for neither.
int64_t Installed(const test::FakeQuicConnection& connection) {
  if (const auto* brutal = dynamic_cast<const BrutalSender*>(connection.controller())) {
    return brutal->bytes_per_second();
  }
  return dynamic_cast<const BbrSender*>(connection.controller()) != nullptr ? 0 : -1;
}

TEST(ShadowQuicCongestion, BothEndsAgreeOnRates) {
  struct Case {
    std::string_view name;
    uint64_t client_up, client_down, server_up, server_down;
    bool ignore;
    int64_t server, client;  // what each end installs, as Installed says
    bool answered = true;
  };
  const Case cases[] = {
      {"both_rates", 100 * kMbps, 50 * kMbps, 20 * kMbps, 200 * kMbps, false, 20 * kMbps,
       100 * kMbps},
      {"client_down_only", 0, 50 * kMbps, 0, 200 * kMbps, false, 50 * kMbps, 0},
      {"server_ignores_without_down", 100 * kMbps, 50 * kMbps, 0, 0, true, 0, 0},
      {"server_ignores_client_up_only", 100 * kMbps, 0, 0, 200 * kMbps, true, -1, -1, false},
  };
  for (const Case& c : cases) {
    test::FakeQuicConnection server;
    test::FakeQuicConnection client;
    const Bandwidth server_side{.send_bps = c.server_up, .receive_bps = c.server_down};
    const Bandwidth client_side{.send_bps = c.client_up, .receive_bps = c.client_down};
    const Result<bool> bbr = ChooseAsServer(server, server_side, c.ignore, c.client_down);
    EXPECT_EQ(bbr.has_value(), c.answered) << c.name;
    if (bbr) ChooseAsClient(client, client_side, c.server_down, *bbr);
    EXPECT_EQ(Installed(server), c.server) << c.name;
    EXPECT_EQ(Installed(client), c.client) << c.name;
  }
}

TEST(ShadowQuicCongestion, KeywordsAreTheSameAsTuics) {
  test::FakeQuicConnection connection;
  SetCongestionController(connection, {.congestion_controller = "BBR"});
  EXPECT_EQ(Installed(connection), -1);
  SetCongestionController(connection, {.congestion_controller = "bbr"});
  EXPECT_EQ(Installed(connection), 0);
  SetBrutalCongestionController(connection, 0);
  EXPECT_EQ(Installed(connection), 0);
}

}  // namespace
}  // namespace kestrune::shadowquic
