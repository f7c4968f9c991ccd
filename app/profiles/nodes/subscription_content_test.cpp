/*
 * Feeds raw response bodies to the decoder and judges the outcome by the parsed YAML: serverNames
 * decodes, parses and lists the names under "proxies" in their order. Where the text itself
 * matters, the decoded string is compared directly. The traffic report is read from the same kind
 * of bytes, with and without a header.
 */
#include "app/profiles/nodes/subscription_content.h"

#include <QElapsedTimer>

#include "base/yaml.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using testing::ElementsAre;

std::vector<std::string> serverNames(const QByteArray& body) {
  const Value config = test::Must(ParseYaml(decodeSubscriptionBytes(body).toStdString()));
  std::vector<std::string> names;
  for (const Value& proxy : config["proxies"].AsList()) names.push_back(proxy["name"].ToString());
  return names;
}

TEST(SubscriptionContent, UnwrapsAtMostTwoLayersOfBase64) {
  const QByteArray list =
      "\xef\xbb\xbfsocks://a:1#one\r\n# remark\nbroken://\nsocks://b:1#two~~~~\n";
  // The inner layer is URL-safe and unpadded; the outer one is standard and, in the loop, broken
  // by a line end after 20 characters.
  const QByteArray once =
      list.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  for (const QByteArray& body : {list, once, once.toBase64().insert(20, "\r\n")}) {
    EXPECT_THAT(serverNames(body), ElementsAre("one", "two~~~~"));
  }
  // Of three layers two are removed, which leaves the innermost encoding as it stood.
  EXPECT_EQ(decodeSubscriptionBytes(once.toBase64().toBase64()), once);
  EXPECT_EQ(decodeSubscriptionBytes("c2hvcnQ="), "c2hvcnQ=");
}

TEST(SubscriptionContent, ReadsLinesAfterAByteOrderMark) {
  // Lists joined from files that an editor saved with a mark, or sent after a line of their own.
  EXPECT_THAT(serverNames("\n\xef\xbb\xbfsocks://a:1#one\n\xef\xbb\xbf two = socks5, b, 1\n"),
              ElementsAre("one", "two"));
}

TEST(SubscriptionContent, MakesAListThatTheCoreAccepts) {
  // The third server holds x(1) by its own name, so the repeated x moves on to x(2) and the last
  // one to x(3).
  EXPECT_THAT(serverNames("socks://a:1#x\nlua://b#y\nsocks://c:1#x(1)\nsocks://d:1#x\n"
                          "socks://e:1#DIRECT\nsocks://f:1#x"),
              ElementsAre("x", "x(1)", "x(2)", "DIRECT(1)", "x(3)"));
}

// Each server of a list that repeats a numbered run of names gets its copy's name without walking
// the run again.
TEST(SubscriptionContent, GivesUniqueNamesInLinearTime) {
  constexpr int kRun = 20'000;
  QByteArray body;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i <= kRun; ++i) body += "socks://h:1#a(" + QByteArray::number(i) + ")\n";
  }
  QElapsedTimer timer;
  timer.start();
  const std::vector<std::string> names = serverNames(body);
  EXPECT_LT(timer.elapsed(), 20'000);
  ASSERT_EQ(names.size(), 2 * kRun);
  EXPECT_EQ(names[kRun - 1], fmt::format("a({})", kRun));
  // The second pass starts with a(1), which is taken like all up to a(20000), so that server
  // becomes a(20001).
  EXPECT_EQ(names[kRun], fmt::format("a({})", kRun + 1));
  EXPECT_EQ(names.back(), fmt::format("a({})", 2 * kRun));
}

TEST(SubscriptionContent, AConfigurationWithALinkOnALineStaysWhole) {
  const QByteArray yaml = "note: >\n  http://h:8080\nproxy-providers:\n  p: {type: http}";
  EXPECT_EQ(decodeSubscriptionBytes(yaml + "\n"), yaml);
  EXPECT_TRUE(hasServers(yaml));
  for (const char* body : {"", "<html>Sorry</html>", "proxies: []", "lua://b", "proxies: [{a"}) {
    EXPECT_FALSE(hasServers(decodeSubscriptionBytes(body))) << body;
  }
}

TEST(SubscriptionContent, ReadsTheTrafficReport) {
  const QByteArray status = "a\nstatus=↑:0.5KB,↓: 1.5gb,TOT:7B Expires:2025-01-31\n";
  // Units go in steps of 1024: 0.5KB is 512 bytes, and 1.5gb is 1.5 * 1024^3 = 1610612736.
  const SubscriptionInfo inBody{512, 1'610'612'736, 7,
                                QDate(2025, 1, 31).startOfDay().toSecsSinceEpoch()};
  // One usable field makes the header win as a whole: its unreadable total gives 0, not the 7 of
  // the body.
  EXPECT_EQ(subscriptionInfoFrom(status, "upload=1; download=2; total=x; expire=4;"),
            (SubscriptionInfo{1, 2, 0, 4}));
  EXPECT_EQ(subscriptionInfoFrom(status, "upload=0"), inBody);
  EXPECT_EQ(subscriptionInfoFrom(status.toBase64().toBase64(), {}), inBody);
  // The first STATUS line settles the matter even when it is empty.
  EXPECT_EQ(subscriptionInfoFrom("STATUS=\n" + status, {}), SubscriptionInfo());
}

}  // namespace
}  // namespace kestrune::app
