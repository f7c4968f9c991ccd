// Where the real core sends a connection. Most proxies here answer with their own name.
#include <filesystem>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/socket.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// Each test loads rules into a running core and learns which one won by connecting through the
// core and reading the name that the chosen proxy answers with. Check tries one condition against
// hosts that must match and hosts that must not, while Load and ProxyFor serve the tests that need
// a whole configuration. Each Load replaces the configuration before it, so a ProxyFor speaks of
// the latest one. The proxies below stand in front of what a test loads. Send and Receive do the
// same work for datagrams, over one socket per fixture.
constexpr std::string_view kProxies = R"(
hosts: {pinned.example: 1.0.1.1, tls.example: 127.0.0.1, http.example: 127.0.0.1}
proxies:
  - {name: hit, type: reject, body: hit}
  - {name: miss, type: reject, body: miss}
  - {name: again, type: rematch, target-rematch-name: marked}
  - {name: aside, type: rematch, target-sub-rule: side}
  - {name: sniffed, type: direct}
)";

std::string Sample(const char* name) {
  return Must(platform::ReadFile(SourcePath("tests/fuzz/corpus") / name));
}

// 0.0.0.0/2 has the code cn, 64.0.0.0/2 the codes cn and ads, and 128.0.0.0/2 `third`, a record.
std::string MaxMindFile(std::string_view second_offset, std::string_view third) {
  // `second_offset` is pasted in as hex digits, so it must keep its six digits or everything
  // behind it moves, while `third` is raw bytes that are encoded here. The metadata is found by
  // its marker and not by an offset, so `third` may have any length.
  const std::string hex = fmt::format(
      "000001000002000013{}00001e0000030000000000000000000000000000000042636e0204200043616473{}"
      "abcdef4d61784d696e642e636f6de94a6e6f64655f636f756e74c1034b7265636f72645f73697a65a1184a6970"
      "5f76657273696f6ea1044d64617461626173655f747970654474657374496c616e67756167657300044b646573"
      "6372697074696f6ee05b62696e6172795f666f726d61745f6d616a6f725f76657273696f6ea1025b62696e6172"
      "795f666f726d61745f6d696e6f725f76657273696f6ea04b6275696c645f65706f6368010201",
      second_offset, HexEncode(AsBytes(third)));
  return std::string(AsText(Must(HexDecode(hex))));
}

// Both .dat files have the list CN: 1.0.1.0/24 and 2001:db8::/32; the domain a.cn, the keyword kw
// and the full name b.cn, which has the attribute ads. 64.0.0.0/2 and 128.0.0.0/2 are in AS 3333.
RunningCore::Files GeoFiles() {
  // The offset decides what the middle range gets: a record of its own in the country file, the
  // one given as `third` in the ASN file. In the literals the letter after \xe1 is no hex digit,
  // or the escape would swallow it.
  return {{"Country.mmdb", MaxMindFile("000016", "\xe1Gcountry\xe1Hiso_codeBUS")},
          {"ASN.mmdb", MaxMindFile("00001e", "\xe1Xautonomous_system_number\xc2\x0d\x05")},
          {"GeoIP.dat", Sample("geo_dat/geoip")},
          {"GeoSite.dat", Sample("geo_dat/geosite")}};
}

class Routing : public testing::Test {
 protected:
  void Load(std::string_view yaml) {
    // As kProxies goes in front, `yaml` must not have the keys `hosts` or `proxies` again. A
    // failed assertion ends this helper alone, and the test goes on with the old rules.
    ASSERT_EQ(core_.Reload(fmt::format("{}{}", kProxies, yaml)), "");
  }

  std::string ProxyFor(std::string_view host, uint16_t port = 443) {
    const StreamPtr conn = Must(core_.Connect(NetAddr::FromHost(host, port)));
    // What follows the last newline is the body, so a proxy's answer must be a single line.
    // ReadAll needs the proxy to end the stream.
    return std::string(CutLast(AsText(Must(ReadAll(*conn, 1024))), "\n").after);
  }

  // `condition` is a rule without its target, whose parameters follow a "|".
  void Check(std::string_view condition, std::initializer_list<const char*> hits,
             std::initializer_list<const char*> misses, std::string_view settings = "") {
    // The target has to stand before the parameters: "IP-CIDR6,2001:db8::/33|no-resolve" becomes
    // 'IP-CIDR6,2001:db8::/33,hit,no-resolve'. The condition sits in a quoted YAML string, so it
    // can't hold a single quote.
    const CutText rule = Cut(condition, "|");
    Load(fmt::format("{}\nrules: ['{},hit{}{}', 'MATCH,miss']", settings, rule.before,
                     rule.found ? "," : "", rule.after));
    for (const char* host : hits) EXPECT_EQ(ProxyFor(host), "hit") << condition << " " << host;
    for (const char* host : misses) EXPECT_EQ(ProxyFor(host), "miss") << condition << " " << host;
  }

  // A datagram through the mixed port, and the payload of its answer.
  void Send(const NetAddr& to, std::string_view payload) {
    Must(
        udp_->WriteTo(Must(socks5::EncodeUDPPacket(to, AsBytes(payload))), Loopback(core_.port())));
  }
  std::string Receive() {
    udp_->SetReadDeadline(After(kPatience));
    Packet packet = Must(udp_->ReadPacket());
    // Decoding takes the SOCKS5 header off `packet.data` in place, which leaves the payload for
    // the next line.
    Must(socks5::DecodeUDPPacket(packet.data));
    return std::string(AsText(packet.data));
  }

  // Until the first Load, the core rejects whatever it is asked for.
  RunningCore core_{"rules: ['MATCH,REJECT']", GeoFiles()};
  const PacketStreamPtr udp_ = Must(ListenUdp(Loopback()));
};

TEST_F(Routing, ByName) {
  Check("DOMAIN,A.example", {"a.EXAMPLE", "a.example."}, {"b.a.example", "192.0.2.1"});
  Check("DOMAIN-SUFFIX,a.example", {"a.example", "b.a.example"}, {"ba.example"});
  // A leading dot leaves out the name itself, whereas "+." below takes it in, as a plain suffix
  // does.
  Check("DOMAIN-SUFFIX,.A.example", {"b.a.example", "c.b.a.example"}, {"a.example", "ba.example"});
  Check("DOMAIN-SUFFIX,+.a.example", {"a.example", "b.a.example"}, {"ba.example"});
  Check("DOMAIN-KEYWORD,amp", {"example.com"}, {"am.p"});
  Check("DOMAIN-REGEX,^(?!www)[a-z]{1,3}\\.", {"abc.example"}, {"www.example", "abcd.example"});
  // The star also covers dots, as in "x.y", and the question mark stands for exactly one
  // character, which "x.a.example" lacks.
  Check("DOMAIN-WILDCARD,*.a?.example", {"x.y.ab.example"}, {"ab.example", "x.a.example"});
  for (const char* matcher : {"geosite-matcher: mph", "geodata-loader: standard"}) {
    // "akwa" holds the keyword kw. x.b.cn misses since b.cn is listed as a full name, and xa.cn
    // since a domain matches at a dot.
    Check("GEOSITE,cn", {"x.a.cn", "akwa.example", "b.cn"}, {"x.b.cn", "xa.cn"}, matcher);
  }
  Check("GEOSITE,cn@ads", {"b.cn"}, {"a.cn"});
  Check("GEOSITE,!cn", {"c.cn"}, {"a.cn"});
}

TEST_F(Routing, ByAddress) {
  Check("IP-CIDR,1.0.1.0/24", {"1.0.1.255", "::ffff:1.0.1.1", "pinned.example"}, {"1.0.2.0"});
  Check("IP-CIDR,127.0.0.0/8", {"localhost"}, {});
  // The /33 ends within the third group, so 8000 is the first value outside it. With no-resolve, a
  // name is not looked up and can't match.
  Check("IP-CIDR6,2001:db8::/33|no-resolve", {"2001:db8::1"}, {"2001:db8:8000::", "a.example"});
  // The last nine bits count: 3.8 gives 776, and 776 mod 512 is 264, the same as 1.8; 2.8 gives 8.
  // ::108 ends in the right bits but is IPv6.
  Check("IP-SUFFIX,0.0.1.8/9", {"9.9.3.8"}, {"9.9.2.8", "::108"});
  Check("GEOIP,ads", {"64.0.0.1"}, {"1.0.0.1", "192.0.2.1"});
  Check("GEOIP,US", {"128.0.0.1"}, {"64.0.0.1"});
  Check("GEOIP,cn", {"1.0.1.1", "2001:db8::1"}, {"1.0.2.1"}, "geodata-mode: true");
  Check("GEOIP,lan", {"10.0.0.1", "fe80::1"}, {"1.0.1.1"});
  Check("IP-ASN,3333", {"128.0.0.1"}, {"1.0.1.1", "192.0.2.1"});
}

TEST_F(Routing, ByWhereItComesFrom) {
  const std::filesystem::path self = Must(platform::ExecutablePath());
  const std::string user(Trim(Must(RunProgram({"id", "-u"}))));
  const std::pair<std::string, const char*> holds_and_fails[] = {
      {"SRC-IP-CIDR,127.0.0.0/8", "SRC-IP-CIDR,192.0.2.0/24"},
      {"IP-CIDR,127.0.0.0/8|src", "IP-CIDR,192.0.2.0/24|src"},
      {"SRC-IP-SUFFIX,0.0.0.1/8", "SRC-IP-SUFFIX,0.0.0.2/8"},
      {"SRC-GEOIP,ads", "SRC-GEOIP,us"},
      {"SRC-IP-ASN,3333", "SRC-IP-ASN,333"},
      {"SRC-PORT,1024-65535", "SRC-PORT,443"},
      {"DST-PORT,80/443", "DST-PORT,444-65535"},
      {fmt::format("IN-PORT,{}", core_.port()), "IN-PORT,443"},
      {"DSCP,0", "DSCP,1-63"},
      {"UID," + user, "UID,4000000000"},
      {"IN-TYPE,TUN/SOCKS/HTTPS", "IN-TYPE,TUN"},
      {"IN-NAME,other/DEFAULT-MIXED", "IN-NAME,DEFAULT"},
      {"NETWORK,TCP", "NETWORK,udp"},
      {"PROCESS-NAME," + ToUpper(self.filename().string()), "PROCESS-NAME,routing"},
      {"PROCESS-PATH," + self.string(), "PROCESS-PATH,routing_e2e_test"},
      {"PROCESS-NAME-REGEX,^Routing_.*t$", "PROCESS-NAME-REGEX,tests/"},
      {"PROCESS-PATH-REGEX,tests/routing", "PROCESS-PATH-REGEX,^routing"},
      {"PROCESS-NAME-WILDCARD,routing_e?e*", "PROCESS-NAME-WILDCARD,routing?"},
      {"PROCESS-PATH-WILDCARD,*/tests/*", "PROCESS-PATH-WILDCARD,routing*"},
  };
  for (const auto& [holds, fails] : holds_and_fails) {
    Check(holds, {"192.0.2.1"}, {});
    Check(fails, {}, {"192.0.2.1"});
  }
  // With the search for processes off there is no name to compare, so even a lone star fails.
  Check("PROCESS-NAME-WILDCARD,*", {}, {"192.0.2.1"}, "find-process-mode: 'off'");

  Load("rules: ['IN-USER,bob/ann,hit', 'MATCH,miss']");
  // "anne" begins with "ann", so the miss shows that user names are compared whole.
  for (const auto& [login, proxy] : {std::pair{"ann:x", "hit"}, {"anne:x", "miss"}}) {
    EXPECT_EQ(Must(RunProgram({"curl", "-s", "-x", core_.ProxyUrl(), "-U", login, "192.0.2.1"})),
              proxy);
  }
}

// With every connection's program asked for, it is named in the list, the request and the log line
// even when no rule needs it, and a rule that does still sees it.
TEST_F(Routing, NamesTheProgramOfEveryConnection) {
  const std::filesystem::path self = Must(platform::ExecutablePath());
  const EchoServer echo;
  // Neither rule asks for a process, so the name can come from the mode alone.
  Load("find-process-mode: always\nrules: ['DST-PORT,1,miss', 'MATCH,DIRECT']");
  const StreamPtr conn = Must(core_.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*conn, 1000));
  const auto named = [&](const Value& info) {
    return info["metadata"]["process"] == self.filename().string() &&
           info["metadata"]["processPath"] == self.string();
  };
  const Value request = Must(core_.WaitForEvent("request", named));
  const Value listed = core_.Call("getConnections")["connections"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], request["id"]);
  EXPECT_TRUE(named(listed[0]));
  // A new program that leaves as soon as it has its answer is named as well, though a search for
  // it takes longer than its stay.
  const HttpServer server("answer");
  constexpr int kPrograms = 5;
  for (int i = 0; i < kPrograms; ++i) {
    // -p makes curl open a tunnel even for plain HTTP, and each run is a new process with a
    // connection of its own.
    EXPECT_EQ(Must(RunProgram({"curl", "-s", "-p", "-x", core_.ProxyUrl(), server.Url()})),
              "answer");
  }
  // The one more is `conn` from above.
  EXPECT_TRUE(WaitFor([&] { return core_.Events("request").size() == kPrograms + 1; }));
  for (const Value& event : core_.Events("request")) {
    EXPECT_THAT(event["metadata"]["process"].AsString(),
                testing::AnyOf(self.filename().string(), "curl"));
  }
  EXPECT_TRUE(core_.WaitForLog(
      fmt::format("({}) --> {} match Match using DIRECT", self.filename().string(), echo.addr())));

  // So does the line of a dial that fails.
  const uint16_t closed = FreePort();
  // Connect succeeds although nothing listens on the port: the core accepts first, and its own
  // dial fails afterwards.
  const StreamPtr refused = Must(core_.Connect(NetAddr::FromHost("127.0.0.1", closed)));
  EXPECT_TRUE(core_.WaitForLog(
      fmt::format("({}) --> 127.0.0.1:{} error", self.filename().string(), closed)));

  Check("PROCESS-NAME," + self.filename().string(), {"192.0.2.1"}, {}, "find-process-mode: always");
  Check("AND,((DST-PORT,443),(PROCESS-PATH," + self.string() + "))", {"192.0.2.1"}, {},
        "find-process-mode: always");
}

TEST_F(Routing, ThroughLogicPassSubRulesAndRematch) {
  // The regex brings parentheses of its own into the nested rule, so they have to be matched in
  // pairs.
  Check("AND,((DOMAIN-SUFFIX,example),(NOT,((OR,((DOMAIN,a.example),(DOMAIN-REGEX,^([bc])\\.))))))",
        {"d.example"}, {"a.example", "c.example", "d.test"});
  // MATCH,passing picks PASS, which hands the connection on to the next rule. again.example first
  // reaches `again`, which runs the rules once more under the name `marked`, and then REMATCH-NAME
  // gives hit.
  Load(R"(
proxy-groups: [{name: passing, type: select, proxies: [PASS]}]
sub-rules:
  side: ['DST-PORT,2,PASS-RULE', 'DST-PORT,1-2,hit', 'DOMAIN,aside.example,miss']
rules:
  - MATCH,passing
  - REMATCH-NAME,marked,hit
  - DOMAIN,again.example,again
  - DOMAIN,aside.example,aside
  - SUB-RULE,(DOMAIN,sub.example),side
  - MATCH,miss)");
  EXPECT_EQ(ProxyFor("again.example"), "hit");
  EXPECT_EQ(ProxyFor("aside.example", 1), "hit");
  // PASS-RULE moves on within `side`, where the range 1-2 takes port 2. Leaving `side` instead
  // would end in miss.
  EXPECT_EQ(ProxyFor("sub.example", 2), "hit");
  // No rule of `side` takes port 3, so the main list goes on to its last rule.
  EXPECT_EQ(ProxyFor("sub.example", 3), "miss");
  EXPECT_EQ(ProxyFor("other.example", 1), "miss");
}

TEST_F(Routing, ByRuleSetsThatABadDownloadLeavesInForce) {
  std::atomic<int> version = 0;
  const HttpServer server([&](http::Exchange& exchange) {
    // The first body has a line that is no name, and the set must still load with the other one.
    const char* const kVersions[] = {"+.a.example\nnot a name\n", "<html>\n", "", "b.example\n"};
    (void)exchange.Respond({}, kVersions[version]);
  });
  // Written before Load, as the `sources` provider reads it from there.
  core_.home().Write("sources.yaml", "payload: [127.0.0.0/8]");
  Load(fmt::format(R"(
rule-providers:
  names: {{type: http, behavior: domain, format: text, url: '{}', proxy: DIRECT}}
  sources: {{type: file, behavior: ipcidr, path: sources.yaml}}
  ports: {{type: inline, behavior: classical, payload: ['DST-PORT,1']}}
rules: ['RULE-SET,names,hit', 'AND,((RULE-SET,ports),(RULE-SET,sources,src)),hit', 'MATCH,miss'])",
                   server.Url()));
  ASSERT_TRUE(core_.WaitForProvider("names") && core_.WaitForProvider("sources"));
  EXPECT_EQ(ProxyFor("192.0.2.1", 1), "hit");
  EXPECT_EQ(ProxyFor("b.example"), "miss");

  version = 1;
  EXPECT_NE(core_.Call("updateExternalProvider", "names"), "");
  EXPECT_EQ(ProxyFor("x.a.example"), "hit");
  // An empty body is no rule set, and leaves the last one in force.
  version = 2;
  EXPECT_EQ(core_.Call("updateExternalProvider", "names"), "the response has no body");
  EXPECT_EQ(ProxyFor("x.a.example"), "hit");
  version = 3;
  EXPECT_EQ(core_.Call("updateExternalProvider", "names"), "");
  EXPECT_EQ(ProxyFor("x.a.example"), "miss");
  EXPECT_EQ(ProxyFor("b.example"), "hit");
}

TEST_F(Routing, BySniffedNamesWhileTheServerGetsEveryByteOnce) {
  const EchoServer echo;
  const UdpEchoServer udp_echo;
  for (const bool override_destination : {false, true}) {
    // Whatever isn't recognised is rejected, so an echo proves that the sniffed name chose the
    // rule. With the override on, `hosts` in kProxies still leads tls.example and http.example to
    // this machine.
    Load(fmt::format(R"(
sniffer:
  enable: true
  override-destination: {0}
  sniff: {{TLS: {{ports: [{1}]}}, HTTP: {{ports: [{1}]}}, QUIC: {{ports: [{2}]}}}}
rules: ['DOMAIN-SUFFIX,example,sniffed', 'DOMAIN,localhost,sniffed', 'MATCH,REJECT'])",
                     override_destination, echo.port(), udp_echo.port()));
    for (const char* name : {"sniffers/tls_hello", "sniffers/http_request"}) {
      const std::string start = Sample(name);
      const StreamPtr conn = Must(core_.Connect(echo.addr()));
      ASSERT_OK(conn->Write(AsBytes(start)));
      // The core has read these bytes to find the name. Losing or repeating one would shift this
      // text or the echo after it.
      EXPECT_EQ(Must(ReadText(*conn, start.size())), start);
      EXPECT_OK(CheckEcho(*conn, 100'000));
    }
  }

  // The hello spans two datagrams, which come in the wrong order.
  const std::string initials[] = {Sample("sniffers/quic_half_2"), Sample("sniffers/quic_half_1")};
  // Both go out before an answer is awaited, since the name is complete only with the second.
  for (const std::string& datagram : initials) Send(udp_echo.addr(), datagram);
  for (const std::string& datagram : initials) EXPECT_EQ(Receive(), datagram);
  EXPECT_TRUE(core_.WaitForLog("--> localhost:"));
  EXPECT_EQ(udp_echo.received(), 2);
}

}  // namespace
}  // namespace kestrune::test
