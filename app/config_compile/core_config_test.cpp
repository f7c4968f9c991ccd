#include "app/config_compile/core_config.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/config_compile/config_file_store.h"
#include "app/config_compile/config_map.h"
#include "app/config_compile/settings_overlay.h"
#include "app/models/app_log.h"
#include "base/yaml.h"
#include "platform/tun.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::Must;
using testing::Contains;
using testing::ElementsAre;

Value yaml(const std::string& text) { return Must(ParseYaml(text)); }

const Value& named(const Value& list, std::string_view name) {
  static const Value none;
  const auto& items = list.AsList();
  const auto found = std::ranges::find(items, Value(name), [](auto& item) { return item["name"]; });
  return found == items.end() ? none : *found;
}

class Compile : public testing::Test {
 protected:
  Compile() {
    state.profilesPath = "/p";
    state.profile.id = 7;
    state.rawConfig = yaml(R"(
      proxies: [{name: HK 1}, {name: jp 1}, {name: US 1, dialer-proxy: jp 1}]
      proxy-groups: [{name: Proxy, type: select, proxies: [HK 1, jp 1, US 1]},
                     {name: Auto, type: random, proxies: [US 1]}]
      rules: ['AND,((DOMAIN,a),(NETWORK,UDP)),Auto', 'SUB-RULE,(NETWORK,TCP),sub', 'MATCH,Proxy']
    )")
                          .AsMap();
  }

  void profile(const std::string& more) {
    const Value entries = yaml(more);
    for (const auto& [key, value] : entries.AsMap()) state.rawConfig.Set(key, value);
  }
  // As a profile without an override script is compiled.
  void compile() {
    MakeRealProfileState confined = state;
    confineSubscription(confined.rawConfig, confined.profile, confined.settings);
    out = Must(buildCoreConfigMap(std::move(confined)));
  }
  Texts rules() const { return itemTexts(out["rules"]); }
  Texts groupNames() const { return entryNames(out["proxy-groups"]); }
  const Value& group(std::string_view name) const { return named(out["proxy-groups"], name); }
  const Value& proxy(std::string_view name) const { return named(out["proxies"], name); }
  Texts members(std::string_view name) const { return itemTexts(group(name)["proxies"]); }

  MakeRealProfileState state;
  AppSettingProps& app = state.settings.appSettingProps;
  ValueMap out;
};

TEST_F(Compile, TheAppDecidesPortsControlAndPaths) {
  profile(
      R"({mixed-port: 1, allow-lan: true, external-controller: ':9', external-controller-tls: ':1',
      external-controller-unix: /s, external-controller-pipe: p, profile: {store-selected: true},
      tun: {enable: true, mtu: 9, route-exclude-address: [1.0.0.0/8]},
      sniffer: {sniff: {TLS: {ports: [443]}}},
      rule-providers: {a: {type: http, url: u, path: ../x}, b: {type: file, path: b}}})");
  state.settings.patchDrovakConfig.hosts = {{"two", "1.1.1.1, 2.2.2.2"}};
  state.profile.selectedMap = {{"GLOBAL", "jp 1"}};
  compile();
  const Value expected = yaml(R"({mixed-port: 7890, allow-lan: false, bind-address: 127.0.0.1,
      external-controller: '', external-controller-tls: '', external-controller-unix: '',
      external-controller-pipe: '', profile: {store-selected: false}, ipv6: false,
      geo-update-interval: 168, hosts: {two: [1.1.1.1, 2.2.2.2]},
      rule-providers: {a: {type: http, url: u, path: /p/providers/7/rules/7b774effe4a349c6dd82ad4f4f21d34c},
                       b: {type: file, path: b}}})");
  for (const auto& [key, value] : expected.AsMap()) EXPECT_EQ(out[key], value) << key;
  EXPECT_EQ(out["tun"]["enable"], false);
  EXPECT_EQ(out["tun"]["mtu"], 9);
  EXPECT_EQ(out["tun"]["route-exclude-address"][0], "1.0.0.0/8");
  EXPECT_EQ(out["sniffer"]["sniff"]["TLS"]["ports"][0], "443");
  EXPECT_EQ(group("Proxy")["default-selected"], "jp 1");
  EXPECT_EQ(group("Auto")["type"], "load-balance");

  state.settings.patchDrovakConfig.tun.enable = true;
  const QString digest = Must(buildCoreConfig(state)).digest;
  EXPECT_EQ(Must(buildCoreConfig(state)).digest, digest);
  state.tunAuthorized = true;
  EXPECT_NE(Must(buildCoreConfig(state)).digest, digest);
}

// Authorisation lets TUN on; only the user's switch turns it on, and IPv6 with it.
TEST_F(Compile, TunIsOnOnlyWhenSwitchedOnAndAuthorised) {
  for (const bool on : {false, true}) {
    for (const bool authorised : {false, true}) {
      state.settings.patchDrovakConfig.tun.enable = on;
      state.tunAuthorized = authorised;
      compile();
      EXPECT_EQ(out["tun"]["enable"], on && authorised) << on << authorised;
      EXPECT_EQ(out["ipv6"], on && authorised) << on << authorised;
    }
  }
  // The name under which an adapter that a killed core left is found and removed.
  EXPECT_EQ(out["tun"]["device"], std::string(platform::kTunAdapterName));
}

TEST_F(Compile, AProfileKeepsItsOwnDnsUnlessOverridden) {
  state.settings.patchDrovakConfig.dns.nameserver = {"app"};
  const auto nameservers = [this] { return compile(), itemTexts(out["dns"]["nameserver"]); };
  EXPECT_THAT(nameservers(), ElementsAre("app", "system://"));
  profile("dns: {enable: true, nameserver: [own]}");
  EXPECT_THAT(nameservers(), ElementsAre("own"));
  state.settings.overrideDns = true;
  EXPECT_THAT(nameservers(), ElementsAre("app"));
  state.settings.networkProps.appendSystemDns = true;
  EXPECT_THAT(nameservers(), ElementsAre("app", "system://"));
}

TEST_F(Compile, RulesOfFileIncludeAndModulesMergeInOrder) {
  app.policyGroups = {{.name = "Mine", .strategies = {"REJECT"}}};
  state.routing = {
      "[General]\nskip-proxy = *.lan\n[Rule]\nFINAL,proxy\nDOMAIN,own,Video\n",
      "rules: ['DOMAIN,included,hk 1', 'MATCH,DIRECT']",
      // A rule script is read from no path, and changes nothing.
      {"[Rule]\nDOMAIN,module,Mine\nFINAL,REJECT\n[URL Rewrite]\n^http://ad.com reject\n"
       "[Script]\nclear = type=rules,script-path=https://rules.example/clear.js\n"
       "rules = type=rules,script-path=clear.js"}};
  QStringList logged;
  QObject receiver;
  QCoreApplication::sendPostedEvents();
  setLogReceiver(&receiver, [&](const Log& line) { logged << line.payload; });
  compile();
  QCoreApplication::sendPostedEvents();
  // Not a group that the user made, nor one that the file names: the user should hear of it.
  EXPECT_THAT(logged, ElementsAre("[APP] The rule DOMAIN,own,Video names no group or server: a "
                                  "group of every server is made under that name"));
  EXPECT_THAT(rules(),
              ElementsAre("DOMAIN,ad.com,REJECT", "DOMAIN,module,Mine", "DOMAIN-SUFFIX,lan,DIRECT",
                          "DOMAIN,own,Video", "DOMAIN,included,HK 1", "MATCH,Proxy"));
  EXPECT_THAT(members("Video"), ElementsAre("HK 1", "jp 1", "US 1"));
  EXPECT_THAT(members("Mine"), ElementsAre("REJECT"));
}

TEST_F(Compile, AnEmptyRuleSectionLeavesTheProfilesRules) {
  state.routing.current = "[General]\nskip-proxy = 10.0.0.1\n[Rule]\n";
  state.setup.addedRules = {{.content = "added", .ruleTarget = "match"}};
  compile();
  EXPECT_THAT(rules(), ElementsAre("DOMAIN,added,Proxy", "IP-CIDR,10.0.0.1/32,DIRECT",
                                   "AND,((DOMAIN,a),(NETWORK,UDP)),Auto",
                                   "SUB-RULE,(NETWORK,TCP),sub", "MATCH,Proxy"));
  EXPECT_THAT(groupNames(), ElementsAre("Proxy", "Auto"));
}

TEST_F(Compile, TheDefaultFileSendsTrafficToProvidersToo) {
  state.rawConfig = yaml("proxy-providers: {p: {type: file}}").AsMap();
  state.routing.current = defaultConfigText();
  QStringList logged;
  QObject receiver;
  QCoreApplication::sendPostedEvents();
  setLogReceiver(&receiver, [&](const Log& line) { logged << line.payload; });
  compile();
  QCoreApplication::sendPostedEvents();
  // The group that the file means by PROXY, with nothing to warn of.
  EXPECT_THAT(logged, ElementsAre());
  EXPECT_EQ(rules().back(), "MATCH,PROXY");
  EXPECT_EQ(group("PROXY"), yaml("{name: PROXY, type: select, proxies: [], use: [p]}"));
}

TEST_F(Compile, HostsDnsAndSnifferComeFromTheText) {
  profile("dns: {fake-ip-filter: [own]}");
  state.routing.current = R"([General]
    prefer-ipv6 = yes
    dns-server = System, 9.9.9.9
    always-real-ip = a
    [Host]
    a = 1.1.1.1
    b = server:10.0.0.53
    [URL Rewrite]
    ^https?://c\.com https://d.com 302
    ^http://same.com https://same.com 302
    ^https?://g\.com/(.*) https://h.com/$1 307
    [Map Local]
    e.com ::1
    f.com text {"a":1}
    [MITM]
    enable = true
    hostname = m)";
  state.routing.modules = {"[Host]\na = 2.2.2.2"};
  compile();
  EXPECT_EQ(out["hosts"], yaml("{a: 2.2.2.2, c.com: d.com, g.com: h.com, e.com: '::1'}"));
  EXPECT_EQ(out["dns"], yaml("{enable: true, ipv6: true, nameserver: [9.9.9.9], "
                             "fake-ip-filter: [own, a], nameserver-policy: {b: 10.0.0.53}}"));
  EXPECT_EQ(out["sniffer"], yaml("{enable: true, override-destination: true, force-domain: [m]}"));
}

TEST_F(Compile, KeywordsAndMaximumThinOutServersAndGroups) {
  state.profile.includeKeyword = "hk，/^JP/ us";
  state.profile.excludeKeyword = "US";
  state.profile.udpRelay = TriState::enabled;
  compile();
  EXPECT_EQ(out["proxies"], yaml("[{name: HK 1, udp: true}, {name: jp 1, udp: true}]"));
  EXPECT_THAT(members("Auto"), ElementsAre("DIRECT"));
  state.profile.maximum = 1;
  compile();
  EXPECT_EQ(out["proxies"].size(), 1u);
  EXPECT_EQ(members("Proxy"), entryNames(out["proxies"]));
}

TEST_F(Compile, AutomaticGroupsLeadEverySelector) {
  app.enableFallback = app.simpleMode = true;
  app.simpleModeGroup = "Asia";
  app.customGroups = {{.name = "Asia", .regex = "^(?!us)"}, {.name = "Bad", .regex = "("}};
  compile();
  EXPECT_THAT(groupNames(), ElementsAre("Asia", "Bad", "SimpleMode", "Fallback", "Proxy", "Auto"));
  EXPECT_THAT(members("Proxy"), ElementsAre("SimpleMode", "Fallback", "HK 1", "jp 1", "US 1"));
  EXPECT_THAT(members("SimpleMode"), ElementsAre("HK 1", "jp 1"));
  EXPECT_THAT(members("Bad"), ElementsAre("DIRECT"));
}

// The engine refuses a whole configuration that has two of a name.
TEST_F(Compile, AGroupNamedLikeAServerOrABuiltInPolicyIsLeftOut) {
  state.subscriptionProxies = yaml("A: [{name: a1}]").AsMap();
  app.customGroups = {{.name = "HK 1", .regex = "jp"},
                      {.name = "a1", .nodes = {"US 1"}},
                      {.name = "DIRECT", .regex = "jp"},
                      {.name = "PASS", .regex = "jp"},
                      {.name = "Mine", .nodes = {"a1"}, .profiles = {"A"}}};
  app.policyGroups = {{.name = "US 1", .strategies = {"REJECT"}},
                      {.name = "REJECT", .strategies = {"DIRECT"}},
                      {.name = "Ours", .strategies = {"DIRECT"}}};
  compile();
  EXPECT_THAT(groupNames(), ElementsAre("Ours", "Mine", "Proxy", "Auto", "A"));
  EXPECT_THAT(entryNames(out["proxies"]), ElementsAre("HK 1", "jp 1", "US 1", "a1"));
}

TEST_F(Compile, NoAutomaticGroupTakesTheNameOfAServer) {
  profile("proxies: [{name: HK 1}, {name: Fallback}, {name: SimpleMode}]");
  app.enableFallback = app.simpleMode = true;
  compile();
  EXPECT_THAT(groupNames(), ElementsAre("Proxy", "Auto"));
  EXPECT_THAT(members("Proxy"), ElementsAre("HK 1", "jp 1", "US 1"));
}

// A tolerance stored before the settings page held it to what the core reads.
TEST_F(Compile, AToleranceBeyondWhatTheCoreReadsIsHeldAtItsLongest) {
  app.customGroups = {{.name = "Fast", .speedTest = true, .regex = "jp"}};
  app.urlTestTolerance = 70000;
  compile();
  EXPECT_EQ(group("Fast")["tolerance"], 65535);
}

TEST_F(Compile, GroupsPullServersIntactFromOtherProfiles) {
  state.subscriptionProxies =
      yaml("{A: [{name: a1, ws-opts: {path: /}}], B: [{name: b1}, {name: x}, {name: B2}]}").AsMap();
  app.customGroups = {{.name = "C", .nodes = {"HK 1", "gone"}, .profiles = {"A"}}};
  app.policyGroups = {
      {"P", GroupType::Random, true, "^b", {"B"}, {"REJECT-IMG", "PROXY", "Q"}, "B2"},
      {.name = "Q", .strategies = {"P"}},
      {.name = "Proxy"}};
  compile();
  EXPECT_THAT(groupNames(), ElementsAre("P", "Q", "PROXY", "C", "Proxy", "Auto", "A"));
  EXPECT_THAT(members("C"), ElementsAre("A", "HK 1"));
  EXPECT_THAT(members("P"), ElementsAre("B2", "b1", "REJECT-IMG", "PROXY"));
  EXPECT_EQ(group("P")["strategy"], "round-robin");
  EXPECT_THAT(entryNames(out["proxies"]),
              ElementsAre("HK 1", "jp 1", "US 1", "a1", "B2", "b1", "REJECT-IMG"));
  EXPECT_EQ(proxy("a1")["ws-opts"]["path"], "/");
}

// The engine refuses a whole configuration in which a server is dialled through one that is not
// there.
TEST_F(Compile, AServerFromAnotherProfileBringsTheServersItIsDialledThrough) {
  state.subscriptionProxies = yaml(R"({B: [{name: b1, dialer-proxy: hop}, {name: x},
                                           {name: hop, dialer-proxy: b1}]})")
                                  .AsMap();
  app.policyGroups = {{.name = "P", .subscription = true, .regex = "^b", .subscriptions = {"B"}}};
  compile();
  EXPECT_THAT(members("P"), ElementsAre("b1"));
  EXPECT_THAT(entryNames(out["proxies"]), ElementsAre("HK 1", "jp 1", "US 1", "b1", "hop"));
}

TEST_F(Compile, NothingBypassesTheUpstreamProxy) {
  profile("proxy-providers: {p: {type: file}}");
  app.frontProxy = {.enabled = true, .address = " f ", .port = "1"};
  app.tailscaleEnabled = true;
  state.profile.includeKeyword = "US";
  state.subscriptionProxies = yaml("A: [{name: a1}]").AsMap();
  app.policyGroups = {{.name = "P", .strategies = {"A"}}};
  state.routing.current = "[URL Rewrite]\nt.com tailscale";
  compile();
  EXPECT_EQ(proxy(kFrontProxyName),
            yaml("{name: __FRONT_PROXY__, type: http, server: f, port: 1}"));
  for (const Value& dialled :
       {proxy("US 1"), proxy("a1"), out["proxy-providers"]["p"]["override"]}) {
    EXPECT_EQ(dialled["dialer-proxy"], kFrontProxyName);
  }
  EXPECT_THAT(members("Proxy"), ElementsAre("US 1", kFrontProxyName, kTailnetProxyName));
  EXPECT_FALSE(proxy(kTailnetProxyName).Contains("dialer-proxy"));
  EXPECT_TRUE(group(kTailnetProxyName).IsNull());
}

// Through the app's own listener every connection would come back to the core, without end.
TEST_F(Compile, LeavesOutAnUpstreamProxyAtTheAppsOwnPort) {
  const std::tuple<QString, QString, bool, bool> cases[] = {
      {"127.0.0.1", "7890", false, true},  {" localhost ", "7890", false, true},
      {"0.0.0.0", "7890", false, true},    {"::1", "7890", false, true},
      {"127.0.0.1", "7891", true, true},   {"127.0.0.1", "7891", false, false},
      {"192.0.2.1", "7890", false, false}, {"127.0.0.1", "7890", true, true},
  };
  for (const auto& [address, port, compatible, own] : cases) {
    SCOPED_TRACE((address + ":" + port).toStdString());
    app.frontProxy = {.enabled = true, .address = address, .port = port};
    app.compatibilityMode = compatible;
    compile();
    EXPECT_EQ(proxy(kFrontProxyName).IsNull(), own);
    EXPECT_EQ(proxy("HK 1")["dialer-proxy"].IsNull(), own);
    EXPECT_EQ(proxy("US 1")["dialer-proxy"], own ? "jp 1" : kFrontProxyName);
  }
}

TEST_F(Compile, SharingNeverOpensThePortWithoutAPassword) {
  app.proxyShareAuth = true;
  EXPECT_FALSE(buildCoreConfig(state));
  app.proxySharePassword = "pw";
  compile();
  EXPECT_THAT(itemTexts(out["authentication"]), ElementsAre("share:pw"));
  EXPECT_THAT(itemTexts(out["skip-auth-prefixes"]), Contains("127.0.0.0/8"));
}

// A downloaded profile may bring ports of its own, but they reach no further than the app's: off
// this machine only while the user shares on the local network. A local profile is the user's own.
TEST_F(Compile, ASubscriptionsOwnPortsStayOnThisMachineUnlessShared) {
  profile(R"({listeners: [{name: open, type: socks, port: 7000},
                          {name: wide, type: mixed, port: 7001, listen: '::'},
                          {name: near, type: http, port: 7002, listen: '::1'}],
              tunnels: [{network: [tcp], address: '0.0.0.0:7003', target: 'a.test:22', proxy: HK 1},
                        {network: [udp], address: '127.0.0.2:7004', target: 'a.test:53'},
                        'tcp,[::]:7005,a.test:80'],
              tuic-server: {enable: true, listen: '0.0.0.0:7006', token: [t]},
              ss-config: 'ss://aes-128-gcm:p%40ss@:7007', vmess-config: ''})");
  const auto reach = [this] {
    compile();
    Texts addresses{out["tuic-server"]["listen"].AsString(), out["ss-config"].AsString(),
                    out["vmess-config"].AsString()};
    for (const Value& one : out["listeners"].AsList()) {
      addresses.push_back(one["listen"].IsNull() ? "" : one["listen"].AsString());
    }
    for (const Value& one : out["tunnels"].AsList()) {
      addresses.push_back(one.IsString() ? one.AsString() : one["address"].AsString());
    }
    return addresses;
  };
  const auto asGiven =
      ElementsAre("0.0.0.0:7006", "ss://aes-128-gcm:p%40ss@:7007", "", "", "::", "::1",
                  "0.0.0.0:7003", "127.0.0.2:7004", "tcp,[::]:7005,a.test:80");
  EXPECT_THAT(reach(), asGiven);
  state.profile.url = "https://provider.example.com/sub";
  EXPECT_THAT(reach(), ElementsAre("127.0.0.1:7006", "ss://aes-128-gcm:p%40ss@127.0.0.1:7007", "",
                                   "127.0.0.1", "127.0.0.1", "::1", "127.0.0.1:7003",
                                   "127.0.0.2:7004", "tcp,127.0.0.1:7005,a.test:80"));
  state.settings.patchDrovakConfig.allowLan = true;
  EXPECT_THAT(reach(), asGiven);
}

// An adapter with routes of its own takes over the machine's traffic: only the user's TUN switch
// opens one, never a downloaded file, whatever the switch and the sharing say.
TEST_F(Compile, ASubscriptionOpensNoAdapterOfItsOwn) {
  profile(R"({listeners: [{name: t, type: tun, device: sub0, auto-route: true},
                          {name: s, type: socks, port: 7000, listen: 127.0.0.1}]})");
  const auto types = [this] {
    compile();
    Texts found;
    for (const Value& one : out["listeners"].AsList()) found.push_back(one["type"].AsString());
    return found;
  };
  EXPECT_THAT(types(), ElementsAre("tun", "socks"));
  state.profile.url = "https://provider.example.com/sub";
  for (const bool on : {false, true}) {
    state.settings.patchDrovakConfig.tun.enable = state.tunAuthorized = on;
    state.settings.patchDrovakConfig.allowLan = on;
    EXPECT_THAT(types(), ElementsAre("socks")) << on;
  }
}

// The resolver's port answers whoever reaches it, so it stays on this machine, in the family the
// address was given in, unless the user shares there. A local profile's own DNS is his to bind.
TEST_F(Compile, TheResolverListensOnThisMachineUnlessShared) {
  const auto listen = [this](const char* address) {
    return state.settings.patchDrovakConfig.dns.listen = address, compile(),
           out["dns"]["listen"].AsString();
  };
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:1053", "127.0.0.1:1053"},
      {":53", "127.0.0.1:53"},
      {"192.168.1.5:53", "127.0.0.1:53"},
      {"[::]:1053", "[::1]:1053"},
      {"127.0.0.2:53", "127.0.0.2:53"},
      {"[::1]:53", "[::1]:53"},
      {"", ""},
  };
  for (const auto& [given, bound] : cases) EXPECT_EQ(listen(given), bound) << given;
  state.settings.patchDrovakConfig.allowLan = true;
  EXPECT_EQ(listen("0.0.0.0:1053"), "0.0.0.0:1053");

  state.settings.patchDrovakConfig.allowLan = false;
  profile("dns: {enable: true, listen: '0.0.0.0:53'}");
  EXPECT_EQ(listen("0.0.0.0:1053"), "0.0.0.0:53");
  state.profile.url = "https://provider.example.com/sub";
  EXPECT_EQ(listen("0.0.0.0:1053"), "127.0.0.1:53");
  state.settings.overrideDns = true;
  EXPECT_EQ(listen("0.0.0.0:1053"), "127.0.0.1:1053");
}

// Whoever reaches the control interface steers the core, so it never listens without a secret, and
// one is in the file already when the app opens the interface later without compiling again.
TEST_F(Compile, TheControlInterfaceAsksForASecret) {
  struct Case {
    ExternalControllerStatus status;
    const char* profile;
    const char* own;
    const char* secret;  // null for a failed compile
  };
  const Case cases[] = {{ExternalControllerStatus::open, "{}", "drawn", "drawn"},
                        {ExternalControllerStatus::close, "{}", "drawn", "drawn"},
                        {ExternalControllerStatus::open, "{secret: ''}", "drawn", "drawn"},
                        {ExternalControllerStatus::open, "{secret: mine}", "drawn", "mine"},
                        {ExternalControllerStatus::open, "{secret: mine}", "", "mine"},
                        {ExternalControllerStatus::open, "{}", "", nullptr},
                        {ExternalControllerStatus::close, "{}", "", ""}};
  for (const Case& one : cases) {
    state.rawConfig.Erase("secret");
    profile(one.profile);
    state.settings.patchDrovakConfig.externalController = one.status;
    app.controllerSecret = one.own;
    const Result<ValueMap> built = buildCoreConfigMap(state);
    SCOPED_TRACE(testing::Message() << one.profile << " " << one.own);
    ASSERT_EQ(built.has_value(), one.secret != nullptr);
    if (built) {
      EXPECT_EQ((*built)["secret"].ToString(), one.secret);
    }
  }
}

TEST_F(Compile, UdpPolicy) {
  app.udpAllowedPorts = "443; 53,2000-1 70000 0 5000-6000 6001";
  EXPECT_THAT(udpPolicyRules(app),
              ElementsAre("AND,((NETWORK,UDP),(NOT,((DST-PORT,1-2000/5000-6001)))),REJECT"));
  app.udpAllowedPorts.clear();
  for (int port = 2; port <= 58; port += 2) app.udpAllowedPorts += QString::number(port) + u' ';
  EXPECT_THAT(udpPolicyRules(app)[0], testing::EndsWith("/56))),(NOT,((DST-PORT,58)))),REJECT"));
  app.udpAllowedPorts = " 0";
  compile();
  EXPECT_EQ(rules().front(), "NETWORK,UDP,REJECT");
  // A list in which no port can be read restricts UDP to none of them, not to all.
  for (const char* none : {"00", "0-0", "abc", "70000", "-"}) {
    app.udpAllowedPorts = none;
    EXPECT_THAT(udpPolicyRules(app), ElementsAre("NETWORK,UDP,REJECT")) << none;
  }
}

// What the user set for UDP holds for the rules that he wrote or added to the profile as well.
TEST_F(Compile, TheUdpGuardsLeadTheRulesWhateverTheOverride) {
  app.udpForwarding = false;
  app.udpDisableStun = true;
  state.setup.overwriteType = OverwriteType::custom;
  state.setup.rules = {{.content = "own", .ruleTarget = "DIRECT"},
                       {.ruleAction = RuleAction::MATCH, .ruleTarget = "Proxy"}};
  compile();
  EXPECT_THAT(rules(), ElementsAre("DST-PORT,3478,REJECT", "DST-PORT,19302,REJECT",
                                   "NETWORK,UDP,REJECT", "DOMAIN,own,DIRECT", "MATCH,Proxy"));

  state.setup.overwriteType = OverwriteType::standard;
  state.setup.addedRules = {{.content = "added", .ruleTarget = "match"}};
  compile();
  EXPECT_THAT(rules(),
              ElementsAre("DST-PORT,3478,REJECT", "DST-PORT,19302,REJECT", "NETWORK,UDP,REJECT",
                          "DOMAIN,added,Proxy", "AND,((DOMAIN,a),(NETWORK,UDP)),Auto",
                          "SUB-RULE,(NETWORK,TCP),sub", "MATCH,Proxy"));
}

// The profile's rules, or the routing file's, stay in force without rules of the user's own, and
// the engine refuses a configuration whose rules name a group that isn't there.
TEST_F(Compile, CustomGroupsWithoutCustomRulesKeepTheGroupsThatTheRulesName) {
  state.setup.overwriteType = OverwriteType::custom;
  state.setup.proxyGroups = {{.name = "Mine", .proxies = QStringList{"HK 1"}},
                             {.name = "Proxy", .proxies = QStringList{"jp 1"}}};
  compile();
  EXPECT_THAT(rules(), Contains("MATCH,Proxy"));
  EXPECT_THAT(groupNames(), ElementsAre("Mine", "Proxy", "Auto"));
  EXPECT_THAT(members("Proxy"), ElementsAre("jp 1"));

  state.setup.rules = {{.ruleAction = RuleAction::MATCH, .ruleTarget = "Mine"}};
  compile();
  EXPECT_THAT(rules(), ElementsAre("MATCH,Mine"));
  EXPECT_THAT(groupNames(), ElementsAre("Mine", "Proxy"));
}

// The engine keeps a UDP flow's idle time in its TUN section and nowhere else.
TEST_F(Compile, TheUdpTimeoutReachesTheTun) {
  profile("tun: {enable: true, udp-timeout: 5}");
  app.udpTimeout = 600;
  compile();
  EXPECT_EQ(out["tun"]["udp-timeout"], 600);
  EXPECT_EQ(out["tun"]["enable"], false);
}

// A step that went through all servers for each server or rule would take minutes.
TEST_F(Compile, ALargeProfileTakesLinearTime) {
  state.routing.current = "[Rule]\n";
  for (int i = 0; i < 5000; ++i) {
    state.rawConfig.Slot("proxies").Append(
        ValueMap{{"name", fmt::format("s{}", i)}, {"type", "ss"}, {"server", "h"}, {"port", i}});
    state.routing.current += QString("DOMAIN,a%1,S%1\nDOMAIN,b%1,Video\n").arg(i);
  }
  state.subscriptionProxies.Set("A", state.rawConfig["proxies"]);
  app.simpleMode = true;
  app.customGroups = {{.name = "C", .profiles = {"A"}}};
  app.policyGroups = {{.name = "P", .subscription = true, .regex = "s"}};
  QElapsedTimer timer;
  timer.start();
  EXPECT_GT(Must(buildCoreConfig(state)).yaml.size(), 500'000);
  EXPECT_LT(timer.elapsed(), 20'000);
}

}  // namespace
}  // namespace kestrune::app
