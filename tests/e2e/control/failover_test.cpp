// Groups over real servers, of which one goes away.

#include "tests/e2e/control/web_server.h"
#include "tests/support/core/core_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

// The parameter is the group's type, which goes into the configuration as it stands.
class Failover : public testing::TestWithParam<const char*> {};

TEST_P(Failover, TheGroupMovesOffAServerThatWasKilled) {
  const EchoServer echo;
  const WebServer web;
  // Kept by name, so that the one in use can be erased, which destroys its core. Each serves as a
  // SOCKS5 or an HTTP proxy on its one port.
  std::map<std::string, RunningCore> servers;
  for (const char* name : {"one", "two"}) servers.try_emplace(name, "");
  RunningCore core(fmt::format(R"(
proxies:
  - {{name: one, type: socks5, server: 127.0.0.1, port: {}}}
  - {{name: two, type: http, server: 127.0.0.1, port: {}}}
proxy-groups: [{{name: G, type: {}, proxies: [one, two], url: '{}', interval: 3600, timeout: 20000}}]
rules: ['MATCH,G']
)",
                               servers.at("one").port(), servers.at("two").port(), GetParam(),
                               web.Url()));
  const auto passes = [&] { return CheckEcho(*Must(core.Connect(echo.addr())), 1000).has_value(); };
  const auto in_use = [&] { return core.Call("getProxies")["proxies"]["G"]["now"].AsString(); };
  // One delay result for each server, so the group has measured both before its choice is read.
  ASSERT_TRUE(WaitFor([&] { return core.Events("delay").size() == 2; }));
  ASSERT_TRUE(passes());

  const std::string killed = in_use();
  servers.erase(killed);
  // The next regular check is 3600 seconds away, so the group must move because connections
  // through the dead server fail.
  EXPECT_TRUE(WaitFor(passes));
  EXPECT_NE(in_use(), killed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Failover, testing::Values("url-test", "fallback"));

}  // namespace
}  // namespace kestrune::test
