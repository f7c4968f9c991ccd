// Replacing the configuration of a running core, with good ones and with bad.

#include "base/json.h"
#include "base/scope_exit.h"
#include "core/runtime/socket.h"
#include "platform/this_process.h"
#include "tests/e2e/control/web_server.h"
#include "tests/support/core/api_client.h"
#include "tests/support/leak_check.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

TEST(Reload, ABadConfigurationIsAnsweredAndTheCoreGoesOn) {
  const EchoServer echo;
  RunningCore core("");
  const StreamPtr open = Must(core.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*open, 100));

  const std::pair<std::string, std::string> cases[] = {
      {"mode: warp", "invalid mode"},
      {"a: 1\n b: 2", "yaml: line 2: mapping values are not allowed in this context"},
      {"proxies: [{name: a, type: http, server: a}]", "proxy 0: '' has unset fields: port"},
      {"proxy-groups: [{name: Late, type: select, proxies: [DIRECT]}]\nrules: ['MATCH,Nobody']",
       "rules[0] [MATCH,Nobody] error: proxy [Nobody] not found"},
  };
  for (const auto& [yaml, answer] : cases) {
    EXPECT_EQ(core.Reload(yaml), answer);
    EXPECT_EQ(ToJson(core.Call("getProxies")["all"]), R"(["GLOBAL"])");
  }
  const std::string path = core.home().Write("config.yaml", "");
  EXPECT_EQ(core.Call("setupConfig", ValueMap()), "configuration file " + path + " is empty");

  EXPECT_OK(CheckEcho(*open, 100));
  EXPECT_EQ(core.Reload(""), "");
  EXPECT_OK(CheckEcho(*Must(core.Connect(echo.addr())), 100));
}

// A configuration may give a port forward the port that it moves a local listener off.
TEST(Reload, APortForwardTakesThePortThatALocalListenerGivesUp) {
  const EchoServer echo;
  const auto named = [](uint16_t port) {
    return fmt::format("listeners: [{{name: n, type: socks, listen: 127.0.0.1, port: {}}}]\n",
                       port);
  };
  const uint16_t named_port = FreePort();
  RunningCore core(named(named_port));
  const uint16_t given_up[] = {core.port(), named_port};
  EXPECT_EQ(core.Reload(named(FreePort()) +
                        fmt::format("mixed-port: {}\ntunnels: ['tcp,{},{}', 'tcp,{},{}']\n",
                                    FreePort(), Loopback(given_up[0]), echo.addr(),
                                    Loopback(given_up[1]), echo.addr())),
            "");
  for (const uint16_t port : given_up) {
    const Result<StreamPtr> forward = ConnectTcp({}, Loopback(port));
    ASSERT_OK(forward) << port;
    EXPECT_OK(CheckEcho(**forward, 100)) << port;
  }
}

// The control interface may take the port that a local listener gives up, in a set-up and in the
// live update that moves the mixed port.
TEST(Reload, TheControlInterfaceMayTakeThePortThatALocalListenerGivesUp) {
  RunningCore core("");
  const uint16_t given_up[] = {core.port(), FreePort()};
  EXPECT_EQ(core.Reload(fmt::format("mixed-port: {}\nexternal-controller: {}\n", given_up[1],
                                    Loopback(given_up[0]))),
            "");
  EXPECT_OK(ConnectTcp({}, Loopback(given_up[0])));
  EXPECT_EQ(core.Call("updateConfig",
                      ValueMap{{"mixed-port", FreePort()},
                               {"external-controller", fmt::format("{}", Loopback(given_up[1]))}}),
            "");
  EXPECT_OK(ConnectTcp({}, Loopback(given_up[1])));
}

TEST(Reload, TheDnsServerMayTakeThePortThatALocalListenerGivesUp) {
  RunningCore core("");
  const uint16_t given_up = core.port();
  EXPECT_EQ(core.Reload(fmt::format("mixed-port: {}\ndns: {{enable: true, listen: '{}', "
                                    "nameserver: ['rcode://refused']}}\n",
                                    FreePort(), Loopback(given_up))),
            "");
  EXPECT_OK(ConnectTcp({}, Loopback(given_up)));
}

// The servers that a link sets up may hand their ports on as the other listeners do.
TEST(Reload, ALocalPortMayTakeThePortOfAServerSetByALink) {
  const EchoServer echo;
  const auto servers = [](uint16_t ss, uint16_t vmess) {
    return fmt::format(
        "ss-config: ss://aes-256-gcm:secret@127.0.0.1:{}\n"
        "vmess-config: vmess://alice:secret@127.0.0.1:{}\n",
        ss, vmess);
  };
  const uint16_t given_up[] = {FreePort(), FreePort()};
  RunningCore core(servers(given_up[0], given_up[1]));
  EXPECT_EQ(core.Reload(servers(FreePort(), FreePort()) +
                        fmt::format("mixed-port: {}\nlisteners: [{{name: n, type: mixed, "
                                    "listen: 127.0.0.1, port: {}}}]\n",
                                    given_up[0], given_up[1])),
            "");
  EXPECT_OK(CheckEcho(*Must(core.Connect(echo.addr())), 100));
  EXPECT_OK(ConnectTcp({}, Loopback(given_up[1])));
}

TEST(Reload, AProxyThatDialsThroughItsOwnGroupFailsOnlyThatConnection) {
  const EchoServer echo;
  RunningCore core(R"(
proxies: [{name: p, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}]
proxy-groups: [{name: G, type: select, proxies: [p, DIRECT]}]
rules: ['MATCH,G']
)");
  EXPECT_FALSE(CheckEcho(*Must(core.Connect(echo.addr())), 100));
  core.Call("changeProxy", ValueMap{{"group-name", "G"}, {"proxy-name", "DIRECT"}});
  EXPECT_OK(CheckEcho(*Must(core.Connect(echo.addr())), 100));
}

TEST(Reload, TwoHundredLeaveADownloadIntactAndNothingBehind) {
  const EchoServer echo;
  const WebServer web(WebServer::Pages{{"/sub", "proxies: [{name: remote, type: direct}]"}});
  RunningCore upstream("");
  const ApiClient api;
  const std::string good =
      api.Settings() +
      fmt::format(R"(
dns: {{enable: true, listen: '127.0.0.1:{2}', enhanced-mode: fake-ip, nameserver: ['rcode://refused']}}
sniffer: {{enable: true, sniff: {{tls: {{}}}}}}
listeners: [{{name: n, type: mixed, listen: 127.0.0.1, port: {3}}}]
proxies: [{{name: up, type: socks5, server: 127.0.0.1, port: {0}}}]
proxy-providers:
  sub: {{type: http, url: '{1}', interval: 600, health-check: {{enable: true, url: '{1}', interval: 600}}}}
  local: {{type: file, path: local.yaml}}
rule-providers:
  ads: {{type: file, behavior: classical, format: text, path: ads.txt}}
proxy-groups:
  - {{name: Auto, type: url-test, use: [sub, local], url: '{1}', interval: 600}}
  - {{name: Main, type: select, proxies: [up, Auto]}}
sub-rules: {{inner: ['RULE-SET,ads,REJECT']}}
)",
                  upstream.port(), web.Url("/sub"), FreePort(), FreePort()) +
      fmt::format("rules: ['SUB-RULE,(NETWORK,tcp),inner', 'DST-PORT,{},Main', 'MATCH,DIRECT']\n",
                  echo.port());
  const std::string bad = good + "tunnels: ['tcp,127.0.0.1:1,example.com:1,Nobody']";
  RunningCore core(good, {{"local.yaml", "proxies: [{name: local, type: direct}]"},
                          {"ads.txt", "DOMAIN,ads.example"}});
  const StreamPtr download = Must(core.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*download, 1000));

  std::atomic<bool> done = false;
  TaskGroup transfer;
  ScopeExit stop([&] {
    done = true;
    transfer.Wait();
  });
  transfer.Spawn([&] {
    while (!done && !testing::Test::HasFailure()) {
      EXPECT_OK(CheckEcho(*download, 64 << 10));
      Sleep(2ms);
    }
  });

  const auto reload = [&](int times) {
    for (int i = 0; i < times; ++i) {
      if (i % 10 == 0) {
        ASSERT_EQ(core.Reload(bad), "tunnel proxy Nobody not found");
      }
      ASSERT_EQ(core.Reload(good), "");
    }
  };
  const auto usage = [&] {
    core.Call("forceGc");
    Value now = api.Json("/debug");
    now.Set("descriptors", DescriptorCount(core.pid()));
    return now;
  };
  reload(20);
  // Work of the last reload may still be under way, which only makes this figure generous.
  const Value before = usage();
  reload(200);
  Value after;
  // A sanitizer keeps freed memory aside, and looks for leaks itself when the core exits.
  const int64_t memory_slack = platform::IsMemoryChecked() ? int64_t{1} << 40 : 4 << 20;
  EXPECT_TRUE(WaitFor([&] {
    after = usage();
    return after["tasks"].AsInt() <= before["tasks"].AsInt() &&
           after["descriptors"].AsInt() <= before["descriptors"].AsInt() &&
           after["memory"].AsInt() <= before["memory"].AsInt() + memory_slack;
  })) << ToJson(before)
      << " became " << ToJson(after);
  RecordProperty("usage", ToJson(ValueList{before, after}));
}

}  // namespace
}  // namespace kestrune::test
