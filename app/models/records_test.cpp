#include "app/models/ids.h"
#include "app/models/log_entries.h"
#include "app/models/rule_text.h"
#include "base/json.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::Must;

TEST(RuleText, IsSplitAndWrittenAsTheCoreDoes) {
  for (const char* text : {"IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "RULE-SET,ads,REJECT,src",
                           "MATCH,Proxy", "DOMAIN-KEYWORD,rsrc,DIRECT",
                           "AND,((NETWORK,udp),(IP-CIDR,10.0.0.0/8,no-resolve,src)),REJECT",
                           "DOMAIN-REGEX,^a{1,3}$,DIRECT", "SUB-RULE,(NETWORK,tcp),list"}) {
    EXPECT_EQ(ruleText(Must(parseRule(text))), text);
  }
  EXPECT_EQ(Must(parseRule("SUB-RULE,(NETWORK,tcp),list", 7)),
            (Rule{.id = 7,
                  .ruleAction = RuleAction::SUB_RULE,
                  .content = "(NETWORK,tcp)",
                  .subRule = "list"}));
  EXPECT_EQ(ruleText(Must(parseRule(" domain , a.com ,, DIRECT,src"))), "DOMAIN,a.com,DIRECT");
  // A type of a later release, taken for another, would match what the rule never meant.
  EXPECT_TRUE(test::FailedWith(parseRule("WHAT,a.com,DIRECT"), kErrUnknownRuleType));
  EXPECT_FALSE(parseRule("GEOIP,no-resolve"));
}

// A server's name that begins with a byte-order mark goes back to the core, to be matched against
// its own, as it came; only a file's text drops the mark that says how the file is written.
TEST(Texts, KeepAByteOrderMarkAtTheirFront) {
  const std::string name = "\xEF\xBB\xBFHK";
  EXPECT_EQ(Encode(Must(DecodeAs<QString>(Value(name)))), Value(name));
  EXPECT_EQ(fileText(name), "HK");
}

TEST(Ids, RiseEvenWhenAMillisecondRunsOut) {
  qint64 last = qint64{1} << 53;
  for (int i = 0; i < 20000; ++i) {
    const qint64 id = Must(nextId());
    ASSERT_GT(id, std::exchange(last, id));
  }
}

TEST(Profiles, DuplicatesSpareTheOneToKeep) {
  const QList<Profile> profiles = {{.id = 1, .label = "a", .url = "HTTPS://Example.com/a"},
                                   {.id = 2, .url = " https://example.com/a"},
                                   {.id = 3, .url = "https://example.com/A"},
                                   {.id = 4, .label = " a"},
                                   {.id = 5, .label = "a"},
                                   {.id = 6},
                                   {.id = 7}};
  EXPECT_EQ(duplicateUrlProfileIds(profiles, 2), QList<qint64>{1});
  EXPECT_EQ(duplicateLocalProfileIds(profiles, 2), QList<qint64>{5});
}

TEST(CoreRecords, AConnectionBecomesALogEntry) {
  const Value reported =
      Must(ParseJson(R"({"id": "1", "start": "2025-03-07T16:25:30.123456789+02:00",
      "metadata": {"network": "udp", "destinationIP": "192.0.2.1", "destinationPort": "53", "sourceGeoIP": null},
      "chains": ["tokyo", "PROXY"], "rule": "DomainSuffix", "rulePayload": " a.com "})"));
  EXPECT_EQ(TextForm(requestLogEntryFromTracker(Must(DecodeAs<TrackerInfo>(reported)))),
            "RequestLogEntry(host: 192.0.2.1, port: 53, rule: DOMAIN-SUFFIX,a.com,TOKYO, protocol: "
            "UDP, time: 2025-03-07 14:25:30, policy: TOKYO)");
}

TEST(CoreRecords, AProvidersCountersHaveTheCoresKeys) {
  const Value reported =
      Must(ParseJson(R"({"name": "p", "type": "Proxy", "count": 2, "vehicle-type": "HTTP",
      "update-at": "0001-01-01T00:00:00Z", "subscription-info": {"Upload": 1, "Expire": 4, "total": 3}})"));
  EXPECT_EQ(Must(DecodeAs<ExternalProvider>(reported)).subscriptionInfo,
            (SubscriptionInfo{.upload = 1, .expire = 4}));
}

}  // namespace
}  // namespace kestrune::app
