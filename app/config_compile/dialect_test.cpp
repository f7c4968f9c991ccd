#include "app/config_compile/config_lines.h"
#include "app/config_compile/config_sections.h"
#include "app/config_compile/domain_rule.h"
#include "app/config_compile/rule_lines.h"
#include "app/config_compile/rule_tester.h"
#include "app/config_compile/script_line.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using testing::ElementsAre;

TEST(ConfigSections, SplitsAtHeadersAndSkipsComments) {
  const ConfigSections text("lost\n [ Host ]\r\n a = 1 # x\n// c\n[Rule\n[]\nz\n[Host]\n#c\nb\n");
  EXPECT_THAT(text.sectionLines(u"Host"), ElementsAre("a = 1 # x", "[Rule", "b"));
  EXPECT_THAT(text.sectionLines(u""), ElementsAre("z"));
  EXPECT_FALSE(text.hasSection(u"host"));
}

TEST(ConfigSections, EditsLeaveEverythingElseAsItWas) {
  for (const char* ending : {"\n", "\r\n"}) {
    const auto withEnding = [ending](QString text) { return text.replace(u'\n', ending); };
    ConfigSections text(
        withEnding("# top\n[General]\n  odd=1\nipv6=no\nipv6 = 0\ngone = 1\n\n[Rule]\n# "
                   "first\nA\n# about B\nB\n\n"
                   "[Other]\nkept\n[Rule]\nC"));
    text.setValue(u"General", "ipv6", "true");
    text.setValue(u"General", "odd", "1");
    text.setValue(u"General", "gone", " ");
    text.setValue(u"General", "new", "x\n[Rule]");
    text.insertLine(u"Rule", 1, "N");
    text.replaceLine(u"Rule", 0, "A2");
    text.moveLine(u"Rule", 3, 0);
    text.removeLine(u"Rule", 9);
    text.insertLine(u"Host", 0, "h = 1");
    EXPECT_EQ(
        text.text(),
        withEnding("# top\n[General]\n  odd=1\nipv6 = true\nnew = x [Rule]\n\n[Rule]\n# first\n"
                   "C\nA2\nN\n# about B\nB\n\n[Other]\nkept\n[Rule]\n\n[Host]\nh = 1\n"));
  }
}

TEST(ConfigLines, ReadAndWriteBack) {
  const auto check = [](auto parse, auto format, const char* line, auto expected) {
    EXPECT_EQ(parse(line), expected) << line;
    EXPECT_EQ(parse(format(expected)), expected) << line;
  };
  check(parseHostLine, formatHostLine, "a = SERVER: 10.0.0.53",
        HostMappingLine{"a", "10.0.0.53", HostMappingType::dnsServer});
  check(parseHostLine, formatHostLine, " a ", HostMappingLine{"a", ""});
  check(parseMapLocalLine, formatMapLocalLine, "a  text x y | H: v",
        MapLocalLine{"text", "a", "x y", "H: v"});
  check(parseMapLocalLine, formatMapLocalLine, "a 1.2.3.4",
        MapLocalLine{"text", "a", "1.2.3.4", ""});
  check(parseUrlRewriteLine, formatUrlRewriteLine, "a reject-img",
        UrlRewriteLine{"a", "-", "REJECT-IMG"});
  check(parseUrlRewriteLine, formatUrlRewriteLine, "a http://b",
        UrlRewriteLine{"a", "http://b", "302"});
  check(parseUrlRewriteLine, formatUrlRewriteLine, "a direct", UrlRewriteLine{"a", "", "DIRECT"});
  check(parseUrlRewriteLine, formatUrlRewriteLine, "a b c 307", UrlRewriteLine{"a", "b c", "307"});
  check(parseHeaderRewriteLine, formatHeaderRewriteLine, "a b header-replace N v w",
        HeaderRewriteLine{"http-request", "a b", "header-replace", "N", "v w"});
  check(parseBodyRewriteLine, formatBodyRewriteLine, "http-response-jq a .x | .y",
        BodyRewriteLine{"http-response-jq", "a", ".x | .y"});
  const MitmSection mitm{true, false, {"a", "b"}, "pw", {"tcp = true"}};
  EXPECT_EQ(parseMitmSection(
                {"Enable = YES", "h2 = 2", "hostname = a, , b", "tcp = true", "ca-passphrase=pw"}),
            mitm);
  EXPECT_EQ(parseMitmSection(formatMitmSection(mitm)), mitm);
}

TEST(ScriptLine, ReadsThreeFormsAndWritesOne) {
  ScriptLine expected;
  expected.type = "http-request";
  expected.pattern = "^/api/";
  expected.scriptPath = "s.js";
  expected.requiresBody = true;
  expected.extraOptions = {{"tag", "x,y"}};
  for (const char* line : {"http-request ^/api/ requires-body=1,script-path=s.js,tag=x,y",
                           "HTTP-Request = ^/api/ script-path=s.js, Requires-Body=on,tag=x, y"}) {
    EXPECT_EQ(parseScriptLine(line), expected) << line;
  }
  for (const char* name : {"", "cron job"}) {
    expected.name = name;
    EXPECT_EQ(parseScriptLine(formatScriptLine(expected)), expected) << name;
  }
  EXPECT_EQ(parseScriptLine("plain words").name, "plain words");
  // A name may begin with the word of a type, as the name that the form above writes may.
  ScriptLine named;
  named.name = "Cron job";
  named.type = "cron";
  named.scriptPath = "daily.js";
  named.extraOptions = {{"cronexp", "0 8 * * *"}};
  EXPECT_EQ(formatScriptLine(
                parseScriptLine("Cron job = script-path=daily.js,type=cron,cronexp=0 8 * * *")),
            formatScriptLine(named));
}

TEST(RuleLines, ConvertsWhatTheEngineCanHonour) {
  EXPECT_THAT(
      convertRuleLines({"ip-cidr, 10.0.0.0/8, direct, x, NO-RESOLVE", "DOMAIN,a,reject-tinygif",
                        "DOMAIN-REGEX,^a{1,3}$,Video,pre-matching", "AND,((DOMAIN,a)),DIRECT",
                        "USER-AGENT,a,DIRECT", "DOMAIN,a", "FINAL,Proxy,dns-failed"}),
      ElementsAre("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN,a,REJECT",
                  "DOMAIN-REGEX,^a{1,3}$,Video", "MATCH,PROXY"));
  EXPECT_THAT(readRuleLines(ConfigSections("rules:\n- A,b\n- ~\n")), ElementsAre("A,b"));
  EXPECT_THAT(readRuleLines(ConfigSections("# list\r\nA,b\r\n")), ElementsAre("A,b"));
  EXPECT_THAT(readRuleLines(ConfigSections("A,b\n[Rule]\n")), ElementsAre());
}

TEST(RuleTester, FindsTheFirstMatchAndCountsWhatItCannotDecide) {
  const QStringList rules{"DOMAIN-SUFFIX,a.com,suffix", "IP-CIDR6,fc00::/7,range,no-resolve",
                          "DST-PORT,22/8000-8080,port", "GEOIP,CN,country", "MATCH,final"};
  const std::tuple<const char*, QString, int> cases[] = {{"https://WWW.a.com/x", "suffix", 0},
                                                         {"fd00::1", "range", 0},
                                                         {"b.com:8001", "port", 0},
                                                         {"aa.com", "final", 1}};
  for (const auto& [destination, policy, undecided] : cases) {
    const RuleTestResult result = testRules(rules, destination).value();
    EXPECT_EQ(result.rule.value().policy, policy);
    EXPECT_EQ(result.undecided, undecided) << destination;
  }
  EXPECT_FALSE(testRules(rules, "no host"));
}

TEST(DomainRule, PatternsBecomeRulesThatCanMatch) {
  const std::pair<const char*, DomainRule> patterns[] = {
      {R"(^https?://a\.com/.*)", {"DOMAIN", "a.com"}},
      {R"(^https?:\/\/(.+\.)?a\.com\/)", {"DOMAIN-SUFFIX", "a.com"}},
      {"HTTP://*.a.com", {"DOMAIN-SUFFIX", "a.com"}},
      {"*ads*", {"DOMAIN-KEYWORD", "ads"}},
      {"ads", {"DOMAIN-KEYWORD", "ads"}},
      {R"(^ad[0-9]\.com)", {"DOMAIN-REGEX", R"(^ad[0-9]\.com)"}},
  };
  for (const auto& [pattern, rule] : patterns)
    EXPECT_EQ(patternToDomainRule(pattern), rule) << pattern;
  // A rule for a host would reach every page of the host, not the ones that the path names.
  for (const char* pattern : {"^/path", R"(^https?://a\.com/ads)", R"(^http:\/\/a\.com\/v1\/ad$)"})
    EXPECT_FALSE(patternToDomainRule(pattern)) << pattern;

  const std::pair<const char*, QString> entries[] = {
      {"10.1.1.1", "IP-CIDR,10.1.1.1/32"},      {"192.168.0.0/16", "IP-CIDR,192.168.0.0/16"},
      {"fe80::/10", "IP-CIDR6,fe80::/10"},      {"::1", "IP-CIDR6,::1/128"},
      {"localhost", "DOMAIN-SUFFIX,localhost"}, {"*.a.com", "DOMAIN-SUFFIX,a.com"},
      {"*bank*", "DOMAIN-KEYWORD,bank"},
  };
  for (const auto& [entry, rule] : entries) EXPECT_EQ(bypassRule(entry), rule + ",DIRECT");
}

}  // namespace
}  // namespace kestrune::app
