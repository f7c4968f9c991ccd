#include "core/Corvane/listener/anytls/server.h"

#include <gtest/gtest.h>

#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::listener {
namespace {

TEST(AnyTLSInbound, LogsEachUserInByTheirOwnWholePassword) {
  const test::LocalCertificate certificate;
  const test::EchoInbound inbound(fmt::format(
      "type: anytls, {}, users: {{alice: secret, bob: hunter2}}", certificate.server_keys));
  // The user that the password logs in, or "" when it is refused.
  const auto login = [&](std::string_view password) -> std::string {
    const ProxyPtr proxy = test::Must(test::NewProxy(
        inbound.port(),
        fmt::format("type: anytls, password: '{}', skip-cert-verify: true", password)));
    if (!test::CheckTcp(*proxy, test::Loopback(7), 100)) return "";
    return inbound.Seen().back().in_user;
  };
  EXPECT_EQ(login("hunter2"), "bob");
  EXPECT_EQ(login("secret"), "alice");
  for (const std::string_view near : {"secre", "secret2", "Secret", "alice", ""}) {
    EXPECT_EQ(login(near), "") << near;
  }
}

}  // namespace
}  // namespace kestrune::listener
