// The pipe's methods and events, in a core that carries traffic.

#include "base/json.h"
#include "core/runtime/socket.h"
#include "tests/e2e/control/web_server.h"
#include "tests/support/core/api_client.h"
#include "tests/support/core/core_process.h"
#include "tests/support/core/socks_flow.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

using testing::AllOf;
using testing::HasSubstr;

// A selector starts with its first member, so traffic goes from Outer through Choice to DIRECT
// until a test changes Choice.
constexpr char kChoice[] = R"(
proxy-groups:
  - {name: Outer, type: select, proxies: [Choice]}
  - {name: Choice, type: select, proxies: [DIRECT, REJECT]}
rules: ['MATCH,Outer']
)";

// An accepted connection is no proof, as a rejected one may fail at the first exchange instead. So
// the bytes must come back too; either failure gives false.
bool Reaches(const RunningCore& core, const TcpServer& server) {
  const auto stream = core.Connect(server.addr());
  return stream && CheckEcho(**stream, 1000);
}

bool Listens(uint16_t port) { return ConnectTcp({}, Loopback(port)).has_value(); }

TEST(Methods, ConnectionsAreCountedListedAndClosed) {
  const EchoServer echo;
  RunningCore core("rules: ['DST-PORT,1,REJECT', 'MATCH,DIRECT']");
  const StreamPtr first = Must(core.Connect(echo.addr()));
  const StreamPtr second = Must(core.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*first, 100000));
  ASSERT_OK(CheckEcho(*second, 500));

  // The sum of both connections, 100000 + 500. It is awaited, because bytes may be counted a
  // little after the client has them.
  EXPECT_TRUE(WaitFor([&] {
    return core.Call("getTotalTraffic", false) == ValueMap{{"up", 100500}, {"down", 100500}};
  }));
  // With true the call counts what went through a proxy, and DIRECT is none.
  EXPECT_EQ(ToJson(core.Call("getTotalTraffic", true)), R"({"up":0,"down":0})");
  // The first event belongs to the first connection. Its id is used below to close that one alone.
  const Value request = Must(core.WaitForEvent("request"));
  EXPECT_EQ(ToJson(ValueList{request["rule"], request["chains"]}), R"(["Match",["DIRECT"]])");
  EXPECT_EQ(core.Call("getConnections")["connections"].size(), 2u);
  EXPECT_GT(core.Call("getMemory").AsInt(), 1 << 20);

  // Despite its name this leaves the client's connections usable: the first one still echoes right
  // after it.
  EXPECT_EQ(core.Call("resetConnections"), true);
  EXPECT_TRUE(
      WaitFor([&] { return CheckEcho(*first, 10) && core.Call("getTraffic", false)["up"] != 0; }));
  core.Call("resetTraffic");
  // The last echo of ten bytes may be counted after the reset, so the total need not be zero.
  EXPECT_LE(core.Call("getTotalTraffic", false)["up"].AsInt(), 10);

  EXPECT_EQ(core.Call("closeConnection", request["id"]), true);
  EXPECT_EQ(core.Call("getConnections")["connections"].size(), 1u);
  EXPECT_EQ(core.Call("closeConnections"), true);
  // Both must fail: the first was closed by its id, the second along with all the rest.
  EXPECT_FALSE(CheckEcho(*first, 10) || CheckEcho(*second, 10));
}

// Each byte that the core carries counts once, in its direction, however the relay moves it: inside
// the system, in runs of small reads, through a protocol's client and server, or as datagrams.
TEST(Methods, EachByteCountsOnceInItsDirection) {
  const EchoServer echo;
  // The rules tell direct from proxied traffic by the destination's port, so each kind of traffic
  // needs a server of its own for either way.
  const EchoServer far;
  const UdpEchoServer udp_echo;
  const UdpEchoServer far_udp;
  const uint16_t ss_port = FreePort();
  const std::string ss = "cipher: aes-128-gcm, password: p";
  // The two values make the relay move the same traffic in different ways, and the expected
  // figures are the same for both.
  for (const int read_length : {0, 1000}) {
    SCOPED_TRACE(read_length);
    const std::string general = fmt::format("tcp-max-read-length: {}\n", read_length);
    // A second core is the far end of the tunnel. What the client counts as proxied, this one must
    // count as direct.
    RunningCore server(fmt::format(
        "{}listeners: [{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, {}}}]\n"
        "rules: ['MATCH,DIRECT']",
        general, ss_port, ss));
    RunningCore client(fmt::format(
        "{}proxies: [{{name: ss, type: ss, server: 127.0.0.1, port: {}, udp: true, {}}}]\n"
        "rules: ['DST-PORT,{},ss', 'DST-PORT,{},ss', 'MATCH,DIRECT']",
        general, ss_port, ss, far.port(), far_udp.port()));

    constexpr size_t kBulk = 1 << 20;
    constexpr size_t kProxied = 300000;
    constexpr size_t kEach = 5000;
    const StreamPtr bulk = Must(client.Connect(echo.addr()));
    ASSERT_OK(CheckEcho(*bulk, kBulk));
    // The connection is still open, so its bytes have to show in the list while it runs, not just
    // when it ends.
    EXPECT_TRUE(WaitFor([&] {
      const Value listed = client.Call("getConnections")["connections"];
      return listed.size() == 1 && listed[0]["upload"] == kBulk && listed[0]["download"] == kBulk;
    })) << ToJson(client.Call("getConnections"));
    bulk->Close();
    const StreamPtr proxied = Must(client.Connect(far.addr()));
    ASSERT_OK(CheckEcho(*proxied, kProxied));
    // Aborted and not closed in order: the bytes it carried must still be in the totals.
    proxied->Abort();
    std::vector<StreamPtr> many;
    for (int i = 0; i < 16; ++i) many.push_back(Must(client.Connect(echo.addr())));
    for (const StreamPtr& conn : many) ASSERT_OK(CheckEcho(*conn, kEach));
    // A client's datagrams share one session, which goes the way that its first one chose.
    const Flow direct_flow(client.port());
    const Flow proxied_flow(client.port());
    for (int i = 0; i < 5; ++i) {
      ASSERT_OK(direct_flow.Echoes(udp_echo.addr()));
      ASSERT_OK(proxied_flow.Echoes(far_udp.addr()));
    }
    // Sixteen TCP connections and two UDP sessions. The bulk and the proxied connection must have
    // left the list by now.
    EXPECT_TRUE(
        WaitFor([&] { return client.Call("getConnections")["connections"].size() == 18u; }));
    EXPECT_EQ(client.Call("closeConnections"), true);

    // 1048576 + 300000 + 16 * 5000 + 1000 = 1429576. The last 1000 are the datagrams: two flows of
    // five echoes with 100 bytes each.
    const int64_t all = kBulk + kProxied + 16 * kEach + 1000;
    const Value total = ValueMap{{"up", all}, {"down", all}};
    // 300000 bytes of TCP and five datagrams of 100. The server reports the same figure, so the
    // cipher's overhead is counted at neither end.
    const Value proxy_total = ValueMap{{"up", kProxied + 500}, {"down", kProxied + 500}};
    EXPECT_TRUE(WaitFor([&] {
      return client.Call("getTotalTraffic", false) == total &&
             client.Call("getTotalTraffic", true) == proxy_total &&
             server.Call("getTotalTraffic", false) == proxy_total;
    })) << ToJson(ValueList{client.Call("getTotalTraffic", false),
                            client.Call("getTotalTraffic", true),
                            server.Call("getTotalTraffic", false)});
    EXPECT_EQ(ToJson(server.Call("getTotalTraffic", true)), R"({"up":0,"down":0})");
    // An empty list of connections is reported as null, not as an empty array.
    EXPECT_TRUE(WaitFor([&] { return client.Call("getConnections")["connections"].IsNull(); }));
    // Closing the connections must not count their bytes a second time.
    EXPECT_EQ(ToJson(client.Call("getTotalTraffic", false)), ToJson(total));
  }
}

TEST(Methods, SelectionsSteerTheTraffic) {
  const EchoServer echo;
  RunningCore core(kChoice);
  const auto change = [&](const char* group, const char* member) {
    return core.Call("changeProxy", ValueMap{{"group-name", group}, {"proxy-name", member}});
  };
  // GLOBAL is a group that the configuration does not name; it comes first, and the others follow
  // in the order of the file.
  EXPECT_EQ(ToJson(core.Call("getProxies")["all"]), R"(["GLOBAL","Outer","Choice"])");
  EXPECT_TRUE(Reaches(core, echo));
  // Outer still points at Choice, so a change of the inner group is enough to cut the traffic.
  EXPECT_EQ(change("Choice", "REJECT"), "");
  EXPECT_FALSE(Reaches(core, echo));
  EXPECT_EQ(change("DIRECT", "REJECT"), "Group is not selectable");

  // In direct mode the rules are passed over, so the rejecting choice no longer matters. The
  // mode's name is accepted with a capital.
  EXPECT_EQ(core.Call("updateConfig", ValueMap{{"mode", "Direct"}}), "");
  EXPECT_TRUE(Reaches(core, echo));
  // The configuration names no mode, so the rules apply again after the reload. The selections
  // sent along are put in place, and the one for a group that does not exist is no error.
  EXPECT_EQ(core.Reload(kChoice, {{"Choice", "REJECT"}, {"Gone", "x"}}), "");
  EXPECT_EQ(core.Call("getProxies")["proxies"]["Choice"]["now"], "REJECT");
  EXPECT_FALSE(Reaches(core, echo));
}

TEST(Methods, ADelayTestIsAnsweredAndAnnounced) {
  const WebServer web;
  RunningCore core(kChoice);
  const auto test = [&](const char* name, const std::string& url, int timeout) {
    return core.Call("asyncTestDelay",
                     ValueMap{{"proxy-name", name}, {"test-url", url}, {"timeout", timeout}});
  };
  // Testing a group measures the member it has chosen, here DIRECT.
  const Value delay = test("Choice", web.Url(), 20000);
  EXPECT_GT(delay["value"].AsInt(), 0);
  // The event has to equal the answer as a whole, with its name, address and value.
  EXPECT_OK(core.WaitForEvent("delay", [&](const Value& event) { return event == delay; }));
  // A timeout of zero leaves no time for a reply. A failed test is reported as -1, not as an
  // error.
  EXPECT_EQ(test("DIRECT", web.Url(), 0)["value"], -1);
  EXPECT_EQ(ToJson(test("DIRECT", "", 20000)),
            R"({"url":"http://127.0.0.1:1/","name":"DIRECT","value":-1})");
}

TEST(Methods, ListenersFollowTheSwitchAndThePort) {
  const uint16_t named = FreePort();
  const uint16_t moved = FreePort();
  RunningCore core(
      fmt::format("listeners: [{{name: n, type: socks, listen: 127.0.0.1, port: {}}}]", named));
  // Closes the general port, while the listener that the configuration names goes on.
  core.Call("stopListener");
  EXPECT_FALSE(Listens(core.port()));
  EXPECT_TRUE(Listens(named));

  // While the listeners are off a new port is merely remembered; it opens with startListener.
  core.Call("updateConfig", ValueMap{{"mixed-port", moved}});
  EXPECT_FALSE(Listens(moved));
  core.Call("startListener");
  const AddrPort elsewhere{IpAddr::V4(127, 0, 0, 2), moved};
  EXPECT_TRUE(Listens(moved) && !ConnectTcp({}, elsewhere));
  core.Call("updateConfig", ValueMap{{"allow-lan", true}, {"tun", ValueMap{{"stack", "mixed"}}}});
  EXPECT_OK(ConnectTcp({}, elsewhere));

  EXPECT_EQ(core.Call("getIsInit"), true);
  // After this the process still answers calls, but it takes no configuration any more.
  core.Call("shutdown");
  EXPECT_FALSE(Listens(moved));
  EXPECT_EQ(core.Reload(""), "not initialized");
}

// The named listeners go on while the others are off, and a configuration set up meanwhile says who
// may use them: one whose password it changes, and one on the configuration's own lists that it
// shuts this machine out of, let the old login and this machine in no more.
TEST(Methods, NamedListenersThatGoOnWhileTheOthersAreOffFollowAReload) {
  const WebServer site(WebServer::Pages{{"/", "served"}});
  const uint16_t ports[] = {FreePort(), FreePort()};
  // Just the password and the allowed range vary; the ports stay, so both configurations describe
  // the same two listeners. The first has a user of its own, the second has none.
  const auto with = [&](std::string_view password, std::string_view lan) {
    return fmt::format(
        "lan-allowed-ips: [{}]\nlisteners:\n"
        "  - {{name: own, type: mixed, listen: 127.0.0.1, port: {}, "
        "users: [{{username: ann, password: {}}}]}}\n"
        "  - {{name: shared, type: mixed, listen: 127.0.0.1, port: {}}}\n",
        lan, ports[0], password, ports[1]);
  };
  const AddrPort own = Loopback(ports[0]);
  const AddrPort shared = Loopback(ports[1]);
  // The login is part of the proxy's URL. The shared listener names no users, so any login will do
  // for it.
  const auto fetch = [&](const AddrPort& proxy, std::string_view login) {
    return ApiClient::Curl({"-x", fmt::format("http://{}@{}", login, proxy), site.Url("/")});
  };
  RunningCore core(with("old", "0.0.0.0/0"));
  core.Call("stopListener");
  ASSERT_EQ(fetch(own, "ann:old") + fetch(shared, "x:y"), "200 served200 served");
  ASSERT_EQ(core.Reload(with("new", "192.0.2.0/24")), "");
  EXPECT_EQ(fetch(own, "ann:old"), "403");
  // This listener has users of its own and still lets this machine in, so the configuration's
  // range is not applied to it. The shared one below is bound by it and gives no answer.
  EXPECT_EQ(fetch(own, "ann:new"), "200 served");
  EXPECT_EQ(fetch(shared, "x:y"), "<no answer>");
}

// The app points the system's proxy at these ports, so it has to hear of one that another program
// holds, whichever call opens it.
TEST(Methods, ALocalProxyPortThatDoesNotOpenIsAnswered) {
  const EchoServer held;
  // The message must name the kind of listener, the address and the system's reason, because the
  // app has nothing else to show.
  const auto refusal = [&](const char* name) {
    return AllOf(HasSubstr(fmt::format("Start {} server error", name)),
                 HasSubstr(fmt::format("127.0.0.1:{}", held.port())),
                 HasSubstr("address already in use"));
  };
  RunningCore core("rules: ['MATCH,DIRECT']");
  core.Call("stopListener");
  // Nothing opens while the listeners are off.
  EXPECT_EQ(core.Call("updateConfig", ValueMap{{"mixed-port", held.port()}}), "");
  // startListener answers true when all is open and the message when it is not, so the answer's
  // type differs.
  EXPECT_THAT(core.Call("startListener").AsString(), refusal("Mixed(http+socks)"));
  const uint16_t free = FreePort();
  EXPECT_EQ(core.Call("updateConfig", ValueMap{{"mixed-port", free}}), "");
  EXPECT_THAT(core.Call("updateConfig", ValueMap{{"mixed-port", held.port()}}).AsString(),
              refusal("Mixed(http+socks)"));
  // The old port is given up even though the new one could not be opened, so after this failure no
  // mixed port is open until the reload below.
  EXPECT_FALSE(Listens(free));
  EXPECT_EQ(core.Reload(fmt::format("mixed-port: {}", free)), "");
  // The listeners are already open here, and starting them again is no error.
  EXPECT_EQ(core.Call("startListener"), true);

  for (const char* key : {"port", "socks-port"}) {
    SCOPED_TRACE(key);
    // The reload reports the port that failed, yet it still opens the mixed port beside it, as the
    // next check shows.
    EXPECT_THAT(core.Reload(fmt::format("mixed-port: {}\n{}: {}", free, key, held.port())),
                refusal(std::string_view(key) == "port" ? "HTTP" : "SOCKS"));
    EXPECT_TRUE(Listens(free));
  }
}

TEST(Methods, TheLogIsForwardedOnRequestAtTheCurrentLevel) {
  RunningCore core("log-level: warning");
  // The providers load after the configuration is set up, and say so at the info level.
  ASSERT_TRUE(core.WaitForProvider("default"));
  // At the warning level the info line of the forceGc that follows must not be forwarded.
  core.Call("startLog");
  core.Call("forceGc");
  core.Call("updateConfig", ValueMap{{"log-level", "info"}});
  core.Call("startLog");
  core.Call("forceGc");
  EXPECT_EQ(ToJson(Must(core.WaitForEvent("log"))),
            R"({"LogLevel":"info","Payload":"[APP] request force GC"})");
  // The line of the next forceGc falls between stopLog and startLog and must be lost for good, not
  // delivered later.
  core.Call("stopLog");
  core.Call("forceGc");
  core.Call("startLog");
  core.Call("shutdown");
  EXPECT_TRUE(WaitFor([&] { return core.Events("log").size() >= 3; }));
  // Both suppressed lines read the same as the forwarded one, so the order tells them apart: index
  // 0 is the one allowed line, and index 1 must already be the shutdown. Had either of the others
  // slipped through, it would stand here.
  EXPECT_EQ(core.Events("log").at(1)["Payload"], "Corvane shutting down");
}

TEST(Methods, ExternalProvidersAreThoseOfTheCurrentConfiguration) {
  const WebServer web(WebServer::Pages{{"/sub", "proxies: [{name: a, type: direct}]"}},
                      {{"Subscription-Userinfo", "upload=1; download=2; total=3"}});
  // One provider of each sort: fetched over HTTP, written inline and read from a file. The inline
  // one has no source outside the configuration, so it does not count as external.
  const std::string yaml = fmt::format(R"(
proxy-providers:
  sub: {{type: http, url: '{}', path: profiles/providers/7/sub}}
  fixed: {{type: inline, payload: [{{name: i, type: direct}}]}}
rule-providers:
  ads: {{type: file, behavior: domain, format: text, path: ads.txt}}
)",
                                       web.Url("/sub"));
  RunningCore core(yaml, {{"ads.txt", "a.example\nb.example\n"}});
  ASSERT_TRUE(core.WaitForProvider("sub") && core.WaitForProvider("ads"));

  Value listed = core.Call("getExternalProviders");
  // The time of the update differs from run to run, so it is taken out before the comparison.
  // Erase must succeed, which shows that the field was there.
  for (Value& one : listed.MutableList()) EXPECT_TRUE(one.Erase("update-at"));
  // The list holds two entries, without "fixed". The server's header gives no expiry, which is
  // reported as 0, and a provider without such a header has null for the whole field.
  EXPECT_EQ(ToJson(listed),
            fmt::format(R"([{{"name":"ads","type":"Rule","vehicle-type":"File","count":2,)"
                        R"("path":"{0}/ads.txt","subscription-info":null}},)"
                        R"({{"name":"sub","type":"Proxy","vehicle-type":"HTTP","count":1,)"
                        R"("path":"{0}/profiles/providers/7/sub","subscription-info":)"
                        R"({{"Upload":1,"Download":2,"Total":3,"Expire":0}}}}])",
                        core.home().path().string()));
  EXPECT_EQ(core.Call("getExternalProvider", "fixed"), nullptr);

  ASSERT_EQ(core.Reload(yaml), "");
  // The reload makes new providers that load after the call has returned, so the test waits until
  // this one has its proxy again.
  ASSERT_TRUE(WaitFor([&] { return core.Call("getExternalProvider", "sub")["count"] == 1; }));
  const auto side_load = [&](const char* name, const char* data) {
    return core.Call("sideLoadExternalProvider", ValueMap{{"providerName", name}, {"data", data}});
  };
  EXPECT_EQ(side_load("fixed", ""), "not external provider");
  // Content of the wrong shape gives an error message, whose wording is left open here.
  EXPECT_NE(side_load("sub", "proxies: 5"), "");
  // Side-loaded data takes the place of what was fetched, so "b" appears without a request to the
  // server. The update after it fetches the real list again and brings "a" back.
  EXPECT_EQ(side_load("sub", "proxies: [{name: b, type: direct}]"), "");
  EXPECT_TRUE(core.Call("getProxies")["proxies"].Contains("b"));
  EXPECT_EQ(core.Call("updateExternalProvider", "sub"), "");
  EXPECT_TRUE(core.Call("getProxies")["proxies"].Contains("a"));

  EXPECT_EQ(core.Call("clearEffect", 0), "invalid profile id");
  // No folder belongs to profile 8. That is no error, and the files of profile 7 must stay as they
  // are.
  EXPECT_EQ(core.Call("clearEffect", 8), "");
  EXPECT_TRUE(exists(core.home() / "profiles/providers/7/sub"));
  EXPECT_EQ(core.Call("clearEffect", 7), "");
  // With its last profile gone, the parent folder is removed as well.
  EXPECT_FALSE(exists(core.home() / "profiles/providers"));
}

TEST(Methods, FilesAreValidatedAndReadBack) {
  RunningCore core("");
  // The YAML is sound but the rule makes no sense. Validation lets it pass, so its "" does not
  // promise that every rule can be used.
  const std::string odd = core.home().Write("odd.yaml", "mode: direct\nrules: [NONSENSE]");
  EXPECT_EQ(core.Call("validateConfig", odd), "");
  // The file is read back without being applied: "rules" comes out under the name "rule", and a
  // setting that the file leaves out has its default, such as "*" for the bind address.
  const Value read = core.Call("getConfig", odd);
  EXPECT_EQ(ToJson(ValueList{read["mode"], read["rule"], read["bind-address"]}),
            R"(["direct",["NONSENSE"],"*"])");
  // Broken YAML is refused with the parser's message, which says at which line it stopped.
  EXPECT_THAT(
      core.Call("validateConfig", core.home().Write("bad.yaml", "a: [").string()).AsString(),
      HasSubstr("yaml: line"));
}

}  // namespace
}  // namespace kestrune::test
