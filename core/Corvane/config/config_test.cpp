#include "core/Corvane/config/config.h"

#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/config/name_servers.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::config {
namespace {

using test::ErrorText;
using test::Must;
using testing::ElementsAre;

class ConfigTest : public testing::Test {
 protected:
  ConfigTest() {
    Paths().SetHomeDir(home_.path().string());
    log::SetLevel(log::LogLevel::kSilent);
  }

  static Result<Config> Parse(std::string_view yaml) {
    RawConfig raw = TRY(UnmarshalRawConfig(yaml));
    return ParseRawConfig(std::move(raw));
  }

  test::TempDir home_;
};

TEST_F(ConfigTest, OnlyTheKeysThatAreWrittenChangeTheDefaults) {
  const Value view = Must(UnmarshalRawConfig(R"(
mode: Global
secret: 0123
allow-lan: yes
unknown: 1
lan-allowed-ips:
dns:
tun: {enable: true, inet6-address: []}
rules: ['MATCH,DIRECT']
)"))
                         .MarshalJSON();
  EXPECT_EQ(view.size(), 66u);
  EXPECT_EQ(ToJson(ValueList{view["mode"], view["secret"], view["allow-lan"],
                             view["lan-allowed-ips"], view["dns"]["fake-ip-range"], view["rule"]}),
            R"(["global","0123",true,[],"198.18.0.1/16",["MATCH,DIRECT"]])");
  EXPECT_EQ(view["tun"], Must(ParseYaml(R"({enable: true, device: "", stack: gVisor,
      dns-hijack: ["0.0.0.0:53"], auto-route: true, auto-detect-interface: true,
      file-descriptor: 0, recvmsgx: true})")));
}

TEST_F(ConfigTest, BuildsGroupsInDependencyOrderAndListsThemAsWritten) {
  const Config config = Must(Parse(R"(
ipv6: false
authentication: ['ann:a:b', 'nobody', 'bob:']
dns: {fake-ip-range: 10.9.0.1/16, fake-ip-range6: 'fd00::/64', enhanced-mode: fake-ip}
proxies: [{name: p, type: socks5, server: 127.0.0.1, port: '1080', dialer-proxy: B}]
proxy-groups:
  - {name: A, type: select, proxies: [B, p]}
  - {name: B, type: select, proxies: [DIRECT]}
sniffer: {override-destination: false, sniff: {tls: {ports: [443, 8000-9000]}, Quic: {override-destination: true}}}
)"));
  EXPECT_THAT(config.outbounds.names, ElementsAre("DIRECT", "REJECT", "p", "A", "B"));
  EXPECT_EQ(config.outbounds.proxies.at("GLOBAL")->MarshalJSON()["all"], config.outbounds.names);
  ASSERT_EQ(config.users.size(), 2u);
  EXPECT_EQ(config.users[0].pass, "a:b");
  EXPECT_EQ(config.general.tun.inet4_address.at(0).ToString(), "10.9.0.1/30");
  EXPECT_TRUE(config.general.tun.inet6_address.empty() && !config.dns.enhancer.fake_ip_pool6);
  EXPECT_EQ(config.sniffer.sniffers.at(SnifferType::kTls).ports.ToString(), "443/8000-9000");
  EXPECT_FALSE(config.sniffer.sniffers.at(SnifferType::kTls).override_dest);
  EXPECT_TRUE(config.sniffer.sniffers.at(SnifferType::kQuic).override_dest);
}

TEST_F(ConfigTest, AGroupNamedLikeTheProviderOfAllProxiesKeepsItsOwn) {
  const Config config = Must(Parse(R"(
proxies: [{name: p, type: socks5, server: 127.0.0.1, port: 1080}]
proxy-groups: [{name: default, type: url-test, proxies: [p]}]
)"));
  // Only the providers of the map are loaded, and so only theirs check their proxies.
  const auto& group =
      dynamic_cast<outboundgroup::ProxyGroup&>(*config.outbounds.proxies.at("default")->Adapter());
  EXPECT_EQ(config.outbounds.providers.at("default"), group.Providers().at(0));
  EXPECT_THAT(config.outbounds.proxies.at("GLOBAL")->MarshalJSON()["all"].AsList(),
              ElementsAre("DIRECT", "REJECT", "p", "default"));
}

TEST_F(ConfigTest, SaysWhatIsWrong) {
  const auto group = [](std::string_view name, std::string_view member) {
    return fmt::format("{{name: {}, type: select, proxies: [{}]}},", name, member);
  };
  const auto chained = [](std::string_view name, std::string_view dialer) {
    return fmt::format("{{name: {}, type: http, server: a, port: 1, dialer-proxy: {}}},", name,
                       dialer);
  };
  const std::string set = "rule-providers: {s: {type: inline, behavior: ipcidr, payload: []}}\n";
  const std::string fake_rules =
      "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ";
  const std::string fallback = "dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, ";
  std::string nested = "proxy-groups: [" + group("g0", "DIRECT");
  for (int i = 1; i < 100; ++i) nested += group(fmt::format("g{}", i), fmt::format("g{}", i - 1));
  std::string tower = "sub-rules:\n  s100: []\n";
  for (int i = 99; i >= 0; --i)
    tower += fmt::format("  s{}: ['SUB-RULE,(NETWORK,tcp),s{}']\n", i, i + 1);

  const std::pair<std::string, std::string> cases[] = {
      {"log-level: verbose", "invalid log-level"},
      {"external-ui: /etc",
       fmt::format("path is not subpath of home directory or SAFE_PATHS: /etc \n"
                   " allowed paths: [{}]",
                   home_.path().string())},
      {"external-ui: ui/..", "external UI folder must not hold the home directory: ui/.."},
      {"external-ui-name: a/../..", "external UI name is not local: a/../.."},
      {"authentication: [ann]", "authentication has no entry of the form user:password"},
      {"proxies: [{name: a}]", "proxy 0: missing type"},
      {"proxies: [{name: PASS, type: direct}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: a, type: socks5, server: 192.0.2.1, port: 1080, smux: true}]",
       "proxy 0: 'smux' expected a map, got 'bool'"},
      {"proxies: [{name: a, type: socks5, server: 192.0.2.1, port: 1080, smux: {enabled: 1.5}}]",
       "proxy 0: 'smux.enabled' expected type 'bool', got unconvertible type 'float64'"},
      {"proxies: [{name: GLOBAL, type: socks5, server: 192.0.2.1, port: 1080}]\n"
       "rules: ['MATCH,GLOBAL']",
       "proxy GLOBAL is the duplicate name"},
      {"proxies: [" + chained("a", "x") + "]", "proxy [a] dialer-proxy [x] not found"},
      {"proxies: [" + chained("a", "b") + chained("b", "c") + chained("c", "b") + "]",
       "proxy [a] has circular dialer-proxy dependency"},
      {"proxy-groups: [{name: 5}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: A}]", "ProxyGroup A: '' has unset fields: type"},
      {"proxy-groups: [" + group("A", "DIRECT") + group("A", "DIRECT") + "]",
       "ProxyGroup A: duplicate group name"},
      {"proxy-groups: [" + group("C", "A") + group("A", "B, D") + group("B", "A") +
           group("D", "DIRECT") + "]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [" + group("A", "B") + group("B", "x") + "]",
       "proxy group[0]: B: 'x' not found"},
      {"proxy-groups: [" + group("REJECT", "DIRECT") + "]",
       "proxy group REJECT: the duplicate name"},
      {nested + "]", "ProxyGroup g64: nests too deeply"},
      {"proxy-providers: {default: {}}", "can not defined a provider called `default`"},
      {"listeners: [{name: a, type: mixed}, {name: a, type: http}]",
       "listener a is the duplicate name"},
      {"tunnels: ['tcp,127.0.0.1:1,example.com:1,x']", "tunnel proxy x not found"},
      {"rules: ['MATCH,DIRECT', 'DOMAIN,a']", "rules[1] [DOMAIN,a] error: format invalid"},
      {"sub-rules: {x: []}\nrules: ['DOMAIN,a,x']",
       "rules[0] [DOMAIN,a,x] error: proxy [x] not found"},
      {"sub-rules: {x: ['SUB-RULE,(NETWORK,tcp),z']}",
       "sub-rules[x][0] [SUB-RULE,(NETWORK,tcp),z] error: sub-rule [z] not found"},
      {"sub-rules: {x: ['SUB-RULE,(NETWORK,tcp),z'], z: ['SUB-RULE,(NETWORK,tcp),x']}",
       "sub-rule error: circular references [x->z->x]"},
      {tower, "sub-rule error: [s36] nests too deeply"},
      {"rules: ['NOT,((RULE-SET,s)),DIRECT']",
       "rules[0] [NOT,((RULE-SET,s)),DIRECT] error: rule set [s] not found"},
      {"sniffer: {sniff: {ftp: {}}}", "not find the sniffer[ftp]"},
      {set + "sniffer: {skip-domain: ['RULE-SET:s']}",
       "error in skip-domain, error:rule provider type error, except domain,actual IPCIDR"},
      {"hosts: {a.example: b.example, b.example: A.example}",
       "b.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: a.example, b.example: a.example}",
       "b.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: [192.0.2.1, b.example]}", "[192.0.2.1 b.example] is not a valid value"},
      {"dns: {enable: true, nameserver: }",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {nameserver: [1.1.1.1, 'foo://x']}", "DNS NameServer[1] unsupport scheme: foo"},
      {"dns: {fallback: ['rcode://drop']}",
       "DNS NameServer[0] format error: unsupported RCode type: drop"},
      {"dns: {default-nameserver: ['tls://dns.example']}", "default nameserver should be pure IP"},
      {"dns: {nameserver-policy: {'a..b': 1.1.1.1}}", "DNS ResoverRule invalid domain: a..b"},
      {"dns: {nameserver-policy: {'rule-set:s': 1.1.1.1}}", "not found rule-set: s"},
      {"dns: {fake-ip-range: 'fd00::/8'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {fake_rules + "['MATCH,DIRECT']}",
       "dns.fake-ip-filter[0] [MATCH,DIRECT] error: invalid action 'direct', must be 'fake-ip' or "
       "'real-ip'"},
      {fake_rules + "['DST-PORT,1,real-ip']}",
       "dns.fake-ip-filter[0] [DST-PORT,1,real-ip] error: rule type 'DST-PORT' not supported, only "
       "domain-based rules allowed"},
      {fallback + "domain: [a, 'a..b']}}", "DNS FallbackDomain[1] format error: invalid domain"},
  };
  for (const auto& [yaml, text] : cases)
    EXPECT_EQ(ErrorText(Parse(yaml)), text) << yaml.substr(0, 200);
}

// An entry of the machine's own addresses is the only one that depends on the moment of loading.
TEST_F(ConfigTest, HostsOfTheLanHoldWhatTheMachineHasAndNeverStopTheLoad) {
  const auto lan_of = [](iface::Lister lister) -> Result<std::string> {
    iface::SetListerForTesting(std::move(lister));
    iface::FlushCache();
    const Result<Config> config =
        Parse("hosts: {router.lan: lan, a.example: 192.0.2.1, b.example: a.example}");
    iface::SetListerForTesting(nullptr);
    iface::FlushCache();
    const HostsTable& hosts = TRY(config).hosts;
    EXPECT_NE(hosts.Search("b.example"), nullptr);
    const resolver::HostValue* lan = hosts.Search("router.lan");
    return lan != nullptr ? TextForm(lan->ips) : "none";
  };
  const auto only = [](std::vector<iface::Interface> interfaces) {
    return [=]() -> Result<std::vector<iface::Interface>> { return interfaces; };
  };
  const iface::Interface loopback{
      .name = "lo", .up = true, .loopback = true, .addresses = {*IpPrefix::Parse("127.0.0.1/8")}};
  iface::Interface wired{.name = "eth0", .up = true};
  wired.addresses = {*IpPrefix::Parse("192.168.1.20/24"), *IpPrefix::Parse("fe80::1/64")};

  EXPECT_EQ(Must(lan_of(only({loopback, wired}))), "[192.168.1.20]");
  EXPECT_EQ(Must(lan_of(only({loopback}))), "none");
  EXPECT_EQ(Must(lan_of([]() -> Result<std::vector<iface::Interface>> { return Fail("down"); })),
            "none");
}

TEST_F(ConfigTest, UpstreamsGetTheirKindAndPort) {
  const Texts written = {"192.0.2.53",
                         "udp://192.0.2.53:53",
                         "2001:db8::53",
                         "TLS://dns.example",
                         "https://u:p@192.0.2.53/dns-query?x=1#PROXY&ecs=a=b",
                         "http://[::1]/q",
                         "dhcp://system",
                         "dhcp://en0",
                         "ts://net"};
  Texts parsed;
  for (const dns::NameServer& server : Must(ParseNameServer(written, {.respect_rules = true}))) {
    parsed.push_back(
        Join({server.net, server.addr, server.proxy_name, TextForm(server.params)}, " "));
  }
  EXPECT_THAT(parsed, ElementsAre(" 192.0.2.53:53 RULES {}", " [2001:db8::53]:53 RULES {}",
                                  "tls dns.example:853 RULES {}",
                                  "https https://u:p@192.0.2.53:443/dns-query PROXY {ecs: a=b}",
                                  "https http://[::1]:80/q RULES {}", "system  RULES {}",
                                  "dhcp en0 RULES {}", "tailscale net RULES {}"));
}

// The sniffer's skip lists are asked about plain IPv4 addresses (an IPv4-mapped source or
// destination is unmapped first), so a prefix written in the mapped form stands for the IPv4
// prefix.
TEST_F(ConfigTest, AddressListsTakeAMappedPrefixForTheIPv4Prefix) {
  const Config config = Must(Parse(R"(
sniffer: {skip-src-address: ['::ffff:192.168.1.0/120'], skip-dst-address: ['::ffff:10.0.0.0/104', '2001:db8::/32']}
dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, ipcidr: ['::ffff:240.0.0.0/100', '2001:db8::/32']}}
)"));
  const auto matches = [](const std::vector<IpMatcherPtr>& matchers, std::string_view ip) {
    return std::any_of(matchers.begin(), matchers.end(), [&](const IpMatcherPtr& matcher) {
      return matcher->MatchIp(Must(IpAddr::Parse(ip)));
    });
  };
  const struct {
    const std::vector<IpMatcherPtr>& list;
    std::string_view inside, outside;
  } cases[] = {
      {config.sniffer.skip_src_address, "192.168.1.7", "192.168.2.7"},
      {config.sniffer.skip_dst_address, "10.1.2.3", "11.1.2.3"},
      {config.sniffer.skip_dst_address, "2001:db8::1", "2001:db9::1"},
      {config.dns.resolver.fallback_ip_filter, "240.1.2.3", "224.1.2.3"},
      {config.dns.resolver.fallback_ip_filter, "2001:db8::1", "2001:db9::1"},
  };
  for (const auto& [list, inside, outside] : cases) {
    EXPECT_TRUE(matches(list, inside)) << inside;
    EXPECT_FALSE(matches(list, outside)) << outside;
  }
}

TEST_F(ConfigTest, PoliciesKeepTheirOrderAndFallbackServersGetRealAddresses) {
  const DNS dns = Must(Parse(R"(
rule-providers:
  one: {type: inline, behavior: domain, payload: [one.example]}
  two: {type: inline, behavior: domain, payload: [two.example]}
dns:
  enhanced-mode: fake-ip
  fake-ip-filter: [+.lan, 'rule-set:one']
  fallback: ['https://fallback.example/dns-query']
  fallback-filter: {geoip: false}
  nameserver-policy: {'+.z.example,a.example': 192.0.2.1, 'Rule-Set:one,two': [192.0.2.2]}
)"))
                      .dns;
  const std::vector<dns::Policy>& policies = dns.resolver.policy;
  ASSERT_EQ(policies.size(), 4u);
  EXPECT_EQ(policies[0].domain + " " + policies[1].domain, "+.z.example a.example");
  EXPECT_TRUE(policies[3].matcher->MatchDomain("two.example"));
  for (const char* name : {"printer.lan", "one.example", "fallback.example"}) {
    EXPECT_TRUE(dns.enhancer.fake_ip_skipper->ShouldSkipped(name)) << name;
  }
  EXPECT_FALSE(dns.enhancer.fake_ip_skipper->ShouldSkipped("two.example"));
}

}  // namespace
}  // namespace kestrune::config
