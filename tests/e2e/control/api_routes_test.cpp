// What the routes of the HTTP control interface show and change.

#include "base/encoding.h"
#include "core/runtime/socket.h"
#include "core/wire/dns/message.h"
#include "tests/e2e/control/web_server.h"
#include "tests/support/core/api_client.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr char kInvalid[] = R"(400 {"message":"Body invalid"})";
constexpr char kNotFound[] = R"(404 {"message":"Resource not found"})";

class ApiRoutes : public testing::Test {
 protected:
  struct Step {
    std::string request;
    std::string body;
    std::string answer;  // its beginning
  };

  void Walk(std::initializer_list<Step> steps) const {
    for (const Step& step : steps) {
      EXPECT_THAT(api_.Ask(step.request, step.body), StartsWith(step.answer))
          << step.request << " " << step.body;
    }
  }

  bool Passes(const RunningCore& core) const {
    const Result<StreamPtr> stream = core.Connect(echo_.addr());
    return stream && CheckEcho(**stream, 100);
  }

  const EchoServer echo_;
  const ApiClient api_;
};

TEST_F(ApiRoutes, ConfigsAreShownPatchedAndReplaced) {
  RunningCore core(
      api_.Settings() + "geodata-loader: memc\nkeep-alive-idle: 15\ntcp-max-read-length: -5",
      {{"other.yaml", "rules: ['MATCH,REJECT']"}});
  const uint16_t socks = FreePort();
  Walk({{"GET /version", "", R"(200 {"corvane":true,"version":"1.10.0"})"},
        {"PATCH /configs", R"({"ipv6":false,"mode":"warp"})", kInvalid},
        {"PATCH /configs",
         fmt::format(R"({{"socks-port":{},"mode":"global","tun":{{"device":"x"}},)"
                     R"("global-ua":"ignored"}})",
                     socks),
         "204"},
        {"DELETE /configs", "", "405"}});
  const Value shown = api_.Json("/configs");
  EXPECT_EQ(ToJson(ValueList{shown["ipv6"], shown["mode"], shown["tun"]["device"],
                             shown["global-ua"], shown["geodata-loader"], shown["keep-alive-idle"],
                             shown["tcp-max-read-length"]}),
            R"([true,"global","x","corvane/1.10.0","memconservative",15,0])");
  EXPECT_EQ(shown["mixed-port"], core.port());
  EXPECT_TRUE(shown["geox-url"].Contains("geo-site"));
  EXPECT_OK(ConnectTcp({}, Loopback(socks)));
  // A port that another program holds is only logged.
  Walk({{"PATCH /configs", fmt::format(R"({{"socks-port":{}}})", echo_.port()), "204"}});

  Walk({{"PUT /configs", "{", kInvalid},
        {"PUT /configs", R"({"path":"other.yaml"})",
         R"(400 {"message":"path is not a absolute path"})"},
        {"PUT /configs", R"({"path":"/etc/passwd"})",
         R"(400 {"message":"path is not subpath of home)"},
        {"PUT /configs", R"({"payload":"mode: direct\nrules: [<x>]"})",
         R"(400 {"message":"rules[0] [\u003cx\u003e] error: format invalid"})"}});
  EXPECT_EQ(api_.Json("/configs")["mode"], "global");
  Walk(
      {{"PUT /configs", ToJson(ValueMap{{"path", (core.home() / "other.yaml").string()}}), "204"}});
  EXPECT_FALSE(Passes(core));
  Walk({{"PUT /configs?force=true", "{}", "204"}});
  EXPECT_TRUE(Passes(core));
}

// A patch may give a local port the port that it moves a server set by a link off, and one that
// names no link leaves the servers as they are.
TEST_F(ApiRoutes, APatchedLocalPortMayTakeThePortOfAServerSetByALink) {
  const auto servers = [](uint16_t ss, uint16_t vmess) {
    return std::pair(fmt::format("ss://aes-256-gcm:secret@127.0.0.1:{}", ss),
                     fmt::format("vmess://alice:secret@127.0.0.1:{}", vmess));
  };
  const uint16_t given_up[] = {FreePort(), FreePort()};
  const auto [ss, vmess] = servers(given_up[0], given_up[1]);
  RunningCore core(api_.Settings() + fmt::format("ss-config: {}\nvmess-config: {}\n", ss, vmess));
  const uint16_t moved[] = {FreePort(), FreePort()};
  const auto [moved_ss, moved_vmess] = servers(moved[0], moved[1]);
  Walk({{"PATCH /configs",
         fmt::format(R"({{"ss-config":"{}","vmess-config":"{}","socks-port":{},"mixed-port":{}}})",
                     moved_ss, moved_vmess, given_up[0], given_up[1]),
         "204"},
        {"PATCH /configs", R"({"mode":"global"})", "204"}});
  for (const uint16_t port : {given_up[0], given_up[1], moved[0], moved[1]}) {
    EXPECT_OK(ConnectTcp({}, Loopback(port))) << port;
  }
}

// What a patch says of who may use the local ports holds also after the app has changed another
// setting.
TEST_F(ApiRoutes, APatchOfWhoMayUseTheLocalPortsOutlastsTheAppsUpdates) {
  RunningCore core(api_.Settings());
  Walk({{"PATCH /configs", R"({"lan-allowed-ips":["192.0.2.0/24"]})", "204"}});
  EXPECT_FALSE(Passes(core));
  core.Call("updateConfig", ValueMap{{"mode", "global"}});
  EXPECT_FALSE(Passes(core));
}

// A configuration put in place says who may use the ports that run, though not which ports run:
// one that closes the local network to them and drops the login leaves them to this machine alone,
// also after the app has changed another setting. Another address of this machine stands here for
// one of the local network.
TEST_F(ApiRoutes, AReplacedConfigurationSaysWhoMayUseTheLocalPorts) {
  RunningCore core(api_.Settings() + "allow-lan: true\nauthentication: ['ann:secret']\n");
  const AddrPort elsewhere{IpAddr::V4(127, 0, 0, 2), core.port()};
  EXPECT_OK(ConnectTcp({}, elsewhere));
  Walk({{"PUT /configs",
         ToJson(ValueMap{{"payload", api_.Settings() + "lan-allowed-ips: [127.0.0.0/8]\n"}}),
         "204"}});
  EXPECT_FALSE(ConnectTcp({}, elsewhere));
  core.Call("updateConfig", ValueMap{{"mode", "global"}});
  EXPECT_FALSE(ConnectTcp({}, elsewhere));
  EXPECT_OK(CheckEcho(*Must(core.Connect(echo_.addr())), 100));
  const Value shown = api_.Json("/configs");
  EXPECT_EQ(ToJson(ValueList{shown["allow-lan"], shown["lan-allowed-ips"], shown["mixed-port"]}),
            fmt::format(R"([false,["127.0.0.0/8"],{}])", core.port()));
}

// A configuration put in place also says who may use the named listeners: a password that it
// changes and a listener that it no longer names let the old login in no more, nor after the app
// has changed another setting.
TEST_F(ApiRoutes, AReplacedConfigurationSaysWhoMayUseTheNamedListeners) {
  const WebServer site(WebServer::Pages{{"/", "served"}});
  const uint16_t ports[] = {FreePort(), FreePort()};
  const auto with = [&](std::string_view password, bool both) {
    std::string yaml = api_.Settings() + "listeners:\n";
    for (int i = 0; i < (both ? 2 : 1); ++i) {
      yaml += fmt::format(
          "  - {{name: in{}, type: mixed, listen: 127.0.0.1, port: {}, "
          "users: [{{username: ann, password: {}}}]}}\n",
          i, ports[i], password);
    }
    return yaml;
  };
  const auto fetch = [&](uint16_t port, std::string_view password) {
    return ApiClient::Curl(
        {"-x", fmt::format("http://ann:{}@127.0.0.1:{}", password, port), site.Url("/")});
  };
  RunningCore core(with("old", true));
  ASSERT_EQ(fetch(ports[0], "old") + fetch(ports[1], "old"), "200 served200 served");
  Walk({{"PUT /configs", ToJson(ValueMap{{"payload", with("new", false)}}), "204"}});
  for (const bool updated : {false, true}) {
    if (updated) core.Call("updateConfig", ValueMap{{"mode", "global"}});
    EXPECT_EQ(fetch(ports[0], "old"), "403") << updated;
    EXPECT_EQ(fetch(ports[0], "new"), "200 served") << updated;
    EXPECT_EQ(fetch(ports[1], "old"), "<no answer>") << updated;
  }
}

// The app may switch the listeners on or off while a configuration is put in place, here held in
// the download of its dashboard, and they end as the app has left them.
TEST_F(ApiRoutes, TheListenersStayAsTheAppSwitchesThemDuringAReplacement) {
  Event answer;
  const HttpServer held([&](http::Exchange& exchange) {
    answer.Wait();
    (void)exchange.Respond({.status = 404});
  });
  RunningCore core(api_.Settings());
  const std::string payload =
      api_.Settings() + "external-ui: ui\nexternal-ui-url: " + held.Url("/ui.zip") + "\n";
  const struct {
    const char* before;
    const char* during;
    bool open;
  } switches[] = {{"startListener", "stopListener", false},
                  {"stopListener", "startListener", true}};
  for (const auto& [before, during, open] : switches) {
    core.Call(before);
    answer.Reset();
    const int downloads = held.requests();
    Process put({"curl", "-s", "-w", "%{http_code}", "-X", "PUT", "-H",
                 "Authorization: Bearer s3cret", "--data-binary",
                 ToJson(ValueMap{{"payload", payload}}), api_.Url("/configs")});
    ASSERT_TRUE(WaitFor([&] { return held.requests() > downloads; }));
    // The switch may wait for the replacement to end, but not the other way round.
    std::atomic<bool> switched = false;
    TaskGroup app;
    app.Spawn([&] {
      core.Call(during);
      switched = true;
    });
    (void)WaitFor([&] { return switched.load(); }, 500ms);
    answer.Set();
    app.Wait();
    EXPECT_OK(put.Wait());
    EXPECT_EQ(put.Output(), "204");
    EXPECT_EQ(ConnectTcp({}, Loopback(core.port())).has_value(), open) << during;
  }
}

// A configuration put in place may give the DNS server the port that it moves a forward off.
TEST_F(ApiRoutes, TheDnsServerMayTakeThePortThatAForwardGivesUp) {
  const auto forward = [&](uint16_t port) {
    return fmt::format("tunnels: ['tcp,{},{}']\n", Loopback(port), echo_.addr());
  };
  const uint16_t given_up = FreePort();
  RunningCore core(api_.Settings() + forward(given_up));
  const std::string moved =
      api_.Settings() + forward(FreePort()) +
      fmt::format("dns: {{enable: true, listen: '{}', nameserver: ['rcode://refused']}}\n",
                  Loopback(given_up));
  Walk({{"PUT /configs", ToJson(ValueMap{{"payload", moved}}), "204"}});
  EXPECT_OK(ConnectTcp({}, Loopback(given_up)));
}

TEST_F(ApiRoutes, LoadingOverHttpAndOverThePipeTakeTurns) {
  RunningCore core(api_.Settings());
  Process hammer({"curl", "-s", "-X", "PUT", "-H", "Authorization: Bearer s3cret", "-d", "{}", "-Z",
                  api_.Url("/configs?n=[1-3000]")});
  for (int i = 0; i < 30; ++i) ASSERT_EQ(core.Reload(api_.Settings()), "");
  hammer.Kill();
  EXPECT_TRUE(WaitFor([&] { return Passes(core); }));
}

TEST_F(ApiRoutes, ProxiesAreTestedAndChosen) {
  const WebServer web(
      {{"/", ""},
       {"/sub", "proxies: [{name: healthcheck, type: direct}, {name: m, type: direct}]"}});
  const TcpServer silent([](const StreamPtr& conn) { (void)ReadAll(*conn, 1 << 16); });
  const std::string yaml = api_.Settings() + fmt::format(R"(
proxies: [{{name: a/b, type: direct}}]
proxy-providers: {{sub: {{type: http, url: '{1}', proxy: DIRECT}}, gone: {{type: file, path: gone}}}}
rule-providers: {{set: {{type: inline, behavior: domain, payload: [a.example]}}}}
proxy-groups:
  - {{name: Pick, type: select, proxies: [a/b, REJECT]}}
  - {{name: Auto, type: url-test, proxies: [DIRECT, a/b], url: '{0}'}}
rules: ['MATCH,Pick']
)",
                                                         web.Url(), web.Url("/sub"));
  RunningCore core(yaml);
  ASSERT_TRUE(core.WaitForProvider("sub"));
  const std::string test = "?timeout=20000&url=" + web.Url();
  Walk({{"GET /proxies/a%2Fb/delay" + test, "", R"(200 {"delay":)"},
        {"GET /proxies/DIRECT/delay?timeout=40000", "", kInvalid},
        {"GET /proxies/DIRECT/delay?timeout=1&expected=x", "", kInvalid},
        {"GET /proxies/DIRECT/delay?timeout=20000&url=http://127.0.0.1:1", "", "503"},
        {fmt::format("GET /proxies/DIRECT/delay?timeout=50&url=http://{}", silent.addr()), "",
         R"(504 {"message":"Timeout"})"},
        {"POST /proxies/Nobody", "", kNotFound},
        {"PUT /proxies/DIRECT", "{}", R"(400 {"message":"Must be a Selector"})"},
        {"PUT /proxies/Pick", R"({"name":"x"})",
         R"(400 {"message":"Selector update error: proxy not exist"})"},
        {"DELETE /proxies/Pick", "", kInvalid},
        {"PUT /proxies/Pick", R"({"name":"REJECT"})", "204"},
        {"PUT /proxies/Auto", R"({"name":"a/b"})", "204"},
        {"GET /group/DIRECT", "", kNotFound},
        {"GET /group/Auto/delay", "", kInvalid},
        {"GET /providers/proxies/sub/healthcheck", "", "204"},
        {"GET /providers/proxies/sub/m/healthcheck" + test, "", R"(200 {"delay":)"},
        {"GET /providers/proxies/sub/DIRECT", "", kNotFound},
        {"PUT /providers/proxies/sub", "", "204"},
        {"PUT /providers/proxies/gone", "", "503"},
        {"PUT /providers/rules/set", "", "204"},
        {"PUT /providers/rules/sub", "", kNotFound}});
  EXPECT_EQ(api_.Json("/group/Auto")["fixed"], "a/b");
  EXPECT_EQ(api_.Json("/group/Auto/delay" + test).size(), 2u);
  EXPECT_EQ(api_.Json("/proxies/Auto")["fixed"], "");
  Walk({{"PUT /proxies/Auto", R"({"name":"a/b"})", "204"}, {"DELETE /proxies/Auto", "", "204"}});
  EXPECT_EQ(api_.Json("/group")["proxies"].size(), 3u);
  EXPECT_EQ(api_.Json("/providers/proxies/sub/m")["name"], "m");
  EXPECT_EQ(api_.Json("/providers/proxies/sub")["proxies"].size(), 2u);
  EXPECT_EQ(api_.Json("/providers/proxies")["providers"]["sub"]["vehicleType"], "HTTP");
  EXPECT_EQ(api_.Json("/providers/rules")["providers"]["set"]["ruleCount"], 1);

  // The choice is stored, and outlasts even the process, but the app's own wins over it.
  EXPECT_EQ(api_.Ask("POST /restart"), R"(200 {"status":"ok"})");
  core.Reconnect();
  EXPECT_EQ(core.Call("getIsInit"), false);
  core.Call("initDrovak", ValueMap{{"home-dir", core.home().path().string()}});
  ASSERT_EQ(core.Reload(yaml), "");
  const Value proxies = api_.Json("/proxies")["proxies"];
  EXPECT_EQ(proxies["Pick"]["now"], "REJECT");
  EXPECT_EQ(proxies["Auto"]["fixed"], "");
  ASSERT_EQ(core.Reload(yaml, {{"Pick", "a/b"}}), "");
  EXPECT_EQ(api_.Json("/proxies/Pick")["now"], "a/b");
}

// A dashboard that is closed while it tests a group has no more use for the tests, which would
// otherwise hold a connection through each member until the server of the test URL answered.
TEST_F(ApiRoutes, AGroupsDelayTestEndsWithItsClient) {
  std::atomic<int> ended = 0;
  const TcpServer silent([&](const StreamPtr& conn) {
    (void)ReadAll(*conn, 1 << 16);
    ++ended;
  });
  RunningCore core(api_.Settings() +
                   "proxy-groups: [{name: Pick, type: select, proxies: [DIRECT]}]");
  const std::string test =
      fmt::format("/group/Pick/delay?timeout=60000&url=http://{}", silent.addr());
  EXPECT_EQ(ApiClient::Curl({"-m", "1", "-H", "Authorization: Bearer s3cret", api_.Url(test)}),
            "<no answer>");
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_TRUE(WaitFor([&] { return ended == 1; }, 10s)) << "the test went on without its client";
}

TEST_F(ApiRoutes, RulesAreSwitchedOffAndConnectionsClosed) {
  RunningCore core(api_.Settings() + "rules: ['NETWORK,tcp,REJECT', 'MATCH,DIRECT']");
  EXPECT_FALSE(Passes(core));
  Walk({{"PATCH /rules/disable", R"({"0":true,"a":true})", kInvalid},
        {"GET /rules", "",
         R"(200 {"rules":[{"index":0,"type":"Network","payload":"tcp","proxy":"REJECT","size":-1,)"
         R"("extra":{"disabled":false,"hitCount":1,)"},
        {"PATCH /rules/disable", R"({"0":true,"-1":true,"99":true})", "204"}});

  const StreamPtr first = Must(core.Connect(echo_.addr()));
  const StreamPtr second = Must(core.Connect(echo_.addr()));
  ASSERT_TRUE(CheckEcho(*first, 10) && CheckEcho(*second, 10));
  ASSERT_TRUE(WaitFor([&] { return api_.Json("/connections")["connections"].size() == 2; }));
  Walk({{"DELETE /connections/unknown", "", "204"},
        {"DELETE /connections/" + api_.Json("/connections")["connections"][0]["id"].AsString(), "",
         "204"}});
  EXPECT_NE(CheckEcho(*first, 10).has_value(), CheckEcho(*second, 10).has_value());
  Walk({{"DELETE /connections", "", "204"}});
  EXPECT_FALSE(CheckEcho(*first, 10) || CheckEcho(*second, 10));
}

TEST_F(ApiRoutes, StorageKeepsJsonAndReportsWhatItDoesNot) {
  RunningCore core(api_.Settings());
  const auto text_of = [&](size_t size) {
    return "@" +
           core.home().Write(std::to_string(size), '"' + std::string(size - 2, 'x') + '"').string();
  };
  Walk({{"GET /storage/a%20b", "", "200 null"},
        {"PUT /storage/a%20b", R"({"a": 1})", "204"},
        {"PUT /storage/a%20b", "abc", kInvalid},
        {"GET /storage/a%20b", "", R"(200 {"a": 1})"},
        {"DELETE /storage/a%20b", "", "204"},
        {"GET /storage/a%20b", "", "200 null"},
        {"PUT /storage/big", text_of(1 << 20), "204"},
        {"PUT /storage/big", text_of((1 << 20) + 1),
         R"(413 {"message":"payload exceeds 1MB limit"})"},
        {"PUT /storage/" + std::string(65, 'k'), "1", R"(400 {"message":"key exceeds 64 bytes"})"},
        {"GET /logs?level=INFO", "", kInvalid},
        {"POST /upgrade", "", R"(500 {"message":"update error: this build has no release host)"},
        {"POST /upgrade/ui", "",
         R"(500 {"message":"can't download file: no external-ui-url is set"})"},
        {"POST /configs/geo", "", "204"},
        {"POST /upgrade/geo", "", "204"},
        {"GET /dns/query?name=example.com", "", R"(500 {"message":"DNS section is disabled"})"}});
}

TEST_F(ApiRoutes, NamesAreResolvedAndCachesFlushed) {
  const UdpServer upstream([](PacketStream& socket, const Packet& query) {
    dns::Message reply = Must(dns::Message::Parse(query.data)).Reply();
    reply.AddAddress(IpAddr::V4(192, 0, 2, 7), 300);
    (void)socket.WriteTo(Must(reply.Pack()), query.addr);
  });
  RunningCore core(api_.Settings() + fmt::format(R"(
external-doh-server: /dns-query
dns: {{enable: true, enhanced-mode: fake-ip, nameserver: ['{}']}}
)",
                                                 upstream.addr()));
  const std::string query = "/dns/query?name=a.example";
  const Value reply = api_.Json(query);
  EXPECT_EQ(
      ToJson(ValueList{reply["Status"], reply["Question"], reply["Answer"], reply["Authority"]}),
      R"([0,[{"Name":"a.example.","Qtype":1,"Qclass":1}],)"
      R"([{"TTL":300,"data":"192.0.2.7","name":"a.example.","type":1}],null])");
  Walk({{"GET " + query + "&type=aaaa", "", R"(400 {"message":"invalid query type"})"},
        {"POST /cache/dns/flush", "", "204"}});
  EXPECT_TRUE(WaitFor([&] { return api_.Json(query)["Status"] == 0 && upstream.received() > 1; }));

  const auto fake_address = [&](const char* name, bool post) {
    const Bytes wire = Must(Must(dns::Message::Query(name, dns::kTypeA)).Pack());
    std::vector<std::string> curl = {"curl", "-sf", api_.Url("/dns-query")};
    if (post) {
      curl.insert(curl.end(),
                  {"-H", "Content-Type: application/dns-message", "--data-binary", "@-"});
    } else {
      curl.back() += "?dns=" + Base64Encode(wire, Base64::kRawUrl);
    }
    const std::string answer = Must(RunProgram(curl, {.input = std::string(AsText(wire))}));
    return Must(dns::Message::Parse(AsBytes(answer))).Addresses().at(0).ToString();
  };
  EXPECT_EQ(fake_address("a.example", false), "198.18.0.4");
  EXPECT_EQ(fake_address("b.example", true), "198.18.0.5");
  Walk({{"POST /dns-query", "x", "500 invalid content-type"},
        {"PUT /dns-query", "", "405 method not allowed"},
        {"GET /dns-query?dns=AA", "", "500"},
        {"POST /cache/fakeip/flush", "", "204"}});
  EXPECT_EQ(fake_address("b.example", true), "198.18.0.4");
}

}  // namespace
}  // namespace kestrune::test
