#include <QUrlQuery>

#include "app/desktop/online/public_ip_check.h"
#include "app/desktop/online/update_checker.h"
#include "app/desktop/online/usage_reporter.h"
#include "app/state/qt_text.h"
#include "base/json.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/scripted_http_server.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::eventually;
using test::Must;
using test::ScriptedHttpServer;

constexpr char kVersions[] = R"({"apps": {"Kestrune": {"minimum": "1.2.0", "remind": "1.2.4+7",
    "latest": "1.3", "download": {"zip": " ", "installer": "/get/setup"}}}})";

TEST(Versions, TheFileDecidesBetweenForcedOfferedAndNone) {
  const std::pair<QString, QString> cases[] = {{"1.1.9", "forced"},  {"1.x.3", "forced"},
                                               {"1.2", "offered"},   {"1.2.4.9+6", "offered"},
                                               {"1.2.4+12", "none"}, {"1.10.0", "none"}};
  for (const auto& [current, expected] : cases) {
    const auto info = Must(evaluateVersions(current, {"zip", "installer"}, "https://a.example.com",
                                            Must(ParseJson(kVersions))));
    EXPECT_EQ(!info          ? "none"
              : info->forced ? "forced"
                             : "offered",
              expected)
        << current.toStdString();
    EXPECT_TRUE(!info || info->downloadUrl == "https://a.example.com/get/setup");
  }
  EXPECT_FALSE(
      evaluateVersions("1", {}, "", Must(ParseJson(R"({"apps":{"Kestrune":{"minimum":2}}})"))));
}

// Any host that answers first is believed, and the package of an older release is still signed.
TEST(Versions, NoReleaseIsOfferedThatIsNotNewerThanTheRunningOne) {
  const Value file = Must(ParseJson(R"({"apps": {"Kestrune": {"minimum": "9", "remind": "9",
      "latest": "1.2.3+4", "download": {"zip": "https://example.com/old.zip"}}}})"));
  const std::pair<QString, bool> cases[] = {
      {"1.2.3+3", true}, {"1.2.3+4", false}, {"1.2.3.7+4", false}, {"1.3", false}};
  for (const auto& [current, offered] : cases)
    EXPECT_EQ(Must(evaluateVersions(current, {"zip"}, "", file)).has_value(), offered)
        << current.toStdString();
}

TEST(Versions, EndpointsFollowTheCalendar) {
  const ServiceSettings settings{
      .updateBaseDomains = {"example.com"}, .updateHostPrefixes = {"a"}, .endpointKey = "key"};
  EXPECT_EQ(updateEndpoints(settings, QDate(2026, 5, 5)).join(' '),
            "https://a.example.com https://a.jexozibe.com https://a.yikiwalo.com "
            "https://a.jivetoyus.com https://a.pipisawij.com");
  EXPECT_TRUE(updateEndpoints({}, QDate::currentDate()).isEmpty());
}

TEST(Versions, APackageNameCannotLeaveItsFolder) {
  EXPECT_EQ(installerFileName("https://example.com/a/setup.deb/?x=1"), "setup.deb");
  EXPECT_EQ(installerFileName("https://example.com/..%2F..%5Csetup"), "setup");
  for (const char* url : {"https://example.com", "https://example.com/a/%2E%2E"})
    EXPECT_EQ(installerFileName(url), "Kestrune-update");
}

class Online : public testing::Test {
 protected:
  AppState state;
  AppHttpService http{state};
  ScriptedHttpServer server;
};

TEST_F(Online, TheLaunchIsReportedOnceTheUpdateCheckHasFoundAHost) {
  const test::TempDir folder;
  Preferences preferences(fromPath(folder / "preferences.json"));
  ASSERT_OK(preferences.load());
  UsageReporter silent(http, "", [] { return QSize(); });
  ASSERT_OK(await(silent.initUsageReporter(preferences, "1.2")));
  silent.setReportingHost(server.url(""));
  EXPECT_TRUE(preferences.get("matomo_visitor_id").IsNull());

  UsageReporter reporter(http, server.url(""), [] { return QSize(507, 754); });
  reportUsageEvent("too", "early");
  ASSERT_OK(await(reporter.initUsageReporter(preferences, "1.2")));
  reportUsageEvent("首页", "A - B&C");
  const auto query = [&](qsizetype index, const char* key) {
    EXPECT_TRUE(eventually([&] { return server.requests.size() > index; }));
    return QUrlQuery(QUrl(server.requests.value(index).split(' ').value(1)))
        .queryItemValue(key, QUrl::FullyDecoded);
  };
  EXPECT_EQ(query(0, "e_c") + ' ' + query(0, "e_a"), "kestrune_首页 kestrune_首页_A_B&C");
  EXPECT_EQ(query(0, "_id").toStdString(), preferences.get("matomo_visitor_id").AsString());

  server.answers["/versions.json"] = ScriptedHttpServer::response(kVersions);
  UpdateChecker checker(http, {.updateBase = server.url("")},
                        [&](const QString& origin) { reporter.setReportingHost(origin); });
  EXPECT_TRUE(Must(await(checker.checkVersions("1.2", {}))));
  EXPECT_EQ(query(2, "action_name"), "kestrune v1.2-127.0.0.1");
  server.answers.clear();
  EXPECT_FALSE(await(checker.checkVersions("1.2", {})));
}

TEST_F(Online, ThePublicAddressComesFromWhoeverAnswersWellAndIsAskedOncePerNetwork) {
  server.answers["/broken"] = ScriptedHttpServer::response("<html>");
  server.answers["/silent"] = "";
  server.answers["/good"] = ScriptedHttpServer::response(R"({"ip": "192.0.2.1", "cc": "NZ"})");
  const std::string urls[] = {server.url("/broken").toStdString(),
                              server.url("/silent").toStdString(),
                              server.url("/good").toStdString()};
  const outside::IpService services[] = {
      {urls[0].c_str(), "ip", "cc"}, {urls[1].c_str(), "ip", "cc"}, {urls[2].c_str(), "ip", "cc"}};
  const PublicIpCheck check(state, http, services);
  state.init.set(true);
  ASSERT_TRUE(eventually([&] { return !state.networkDetection.peek().isLoading; }));
  EXPECT_EQ(state.networkDetection.peek().ipInfo, (IpInfo{"192.0.2.1", "NZ"}));

  incrementCounter(state.checkIpNum);
  ASSERT_OK(await(delay(std::chrono::milliseconds(600))));
  EXPECT_LE(server.requests.size(), 3);

  // Another network, another direct address, though the client stayed off.
  server.answers["/good"] = ScriptedHttpServer::response(R"({"ip": "198.51.100.7", "cc": "FR"})");
  batchChanges([&] {
    state.currentSSID.set("office");
    state.localIp.set("10.1.2.3");
  });
  incrementCounter(state.checkIpNum);
  EXPECT_TRUE(eventually([&] {
    return state.networkDetection.peek().ipInfo == IpInfo{"198.51.100.7", "FR"};
  }));
}

}  // namespace
}  // namespace kestrune::app
