#include "app/models/config.h"
#include "app/models/patch_settings.h"
#include "base/json.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::Must;
using testing::HasSubstr;
using testing::Not;

Result<Config> read(std::string_view json) { return DecodeAs<Config>(Must(ParseJson(json))); }

TEST(Settings, AFaultResetsNoMoreThanItsSection) {
  struct Case {
    const char* json;
    Config expected;
  };
  const Case cases[] = {
      {R"({"currentProfileId": 9007199254740993, "unknown": 1, "vpnProps": null})",
       {.currentProfileId = 9007199254740993}},
      // A value of the wrong type, as a hand edit leaves, is that value alone.
      {R"({"overrideDns": true, "appSettingProps": {"hidden": true, "autoLaunch": "true",
           "customGroups": {}, "frontProxy": {"enabled": true, "port": 8080}}})",
       {.overrideDns = true, .appSettingProps = {.hidden = true}}},
      {R"({"appSettingProps": {"udpTimeout": " 45", "urlTestInterval": 2.9, "tcpMaxReadLength": 2048,
           "subscriptionTimeout": 45.0, "geoUpdateIntervalDays": 8, "tcpFingerprint": "chrome120",
           "tlsImplementation": 3, "frontProxy": {"enabled": true, "port": 8080}}})",
       {.appSettingProps = {.urlTestInterval = 2, .udpTimeout = 45}}},
      // A choice this build does not know, as a later release may store, is that choice alone.
      {R"({"appSettingProps": {"hidden": true, "logAutoDelete": "sixtyDays", "connectivityMethod": "quic",
           "restoreStrategy": "merge", "localProxyType": "socks", "localProxyAddress": 1}})",
       {.appSettingProps = {.hidden = true}}},
      // A hot key of an action that a later release added is left out, and the others stay.
      {R"({"hotKeyActions": [{"action": "record", "key": 5}, {"action": "mode", "key": 4}, {}]})",
       {.hotKeyActions = {{HotAction::mode, 4}}}},
      {R"({"appSettingProps": {"autoRun": true}})",
       {.appSettingProps = {.autoRun = true, .alwaysOn = true}}},
      {R"({"appSettingProps": {"autoRun": true, "alwaysOn": null}})",
       {.appSettingProps = {.autoRun = true}}},
      {R"({"appSettingProps": {"scenes": [5, {"mode": "x"}, {"ssid": "home"}],
           "homeFolds": [{"id": "a", "members": [{}]}]}})",
       {.appSettingProps = {.scenes = {{.ssid = "home"}}}}},
      {R"({"themeProps": {"themeMode": "Dark", "traditionalStyle": true, "colors": {"primary": "#FF0000"}}})",
       {.themeProps = {.traditionalStyle = true, .colors = {{"primary", "#FF0000"}}}}},
      {R"({"themeProps": {"textScale": 2, "traditionalStyle": true}})",
       {.themeProps = {.traditionalStyle = true}}},
      {R"({"patchDrovakConfig": {"port": 1, "find-process-mode": "strict", "geox-url": {"geo-ip": "u"},
           "tun": {"enable": true, "stack": "System"}, "dns": {"ipv6": true, "fallback-filter": {"ipcidr": [1]}}}})",
       {.patchDrovakConfig = {.port = 1, .geoXUrl = {{GeoResource::GEOIP, "u"}}}}},
  };
  for (const auto& [json, expected] : cases)
    EXPECT_EQ(Encode(Must(read(json))), Encode(expected)) << json;
}

TEST(Settings, SomeFaultsFailTheWhole) {
  for (const char* json : {R"({"themeProps": "dark"})", R"({"windowProps": {"width": "800"}})",
                           R"({"hotKeyActions": {}})", R"({"excludeSSIDs": [1]})",
                           R"({"patchDrovakConfig": {"tun": "on"}})",
                           R"({"patchDrovakConfig": {"geox-url": {"country": "u"}}})"}) {
    EXPECT_FALSE(read(json)) << json;
  }
  EXPECT_EQ(test::ErrorText(read(R"({"patchDrovakConfig": {"mode": "Rule"}})")),
            "`Rule` is not one of the supported values: rule, global, direct");
}

TEST(Settings, TheTextFormHidesCredentials) {
  const std::string text = TextForm(Config{.appSettingProps = {.frontProxy = {.password = "s3cret"},
                                                               .tailscaleAuthKey = "s3cret",
                                                               .geoMaxmindLicenseKey = "s3cret",
                                                               .proxySharePassword = "s3cret",
                                                               .controllerSecret = "s3cret"}});
  EXPECT_THAT(text, HasSubstr("mode: Mode.rule"));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
}

TEST(PatchSettings, NoTwoListenersShareAPort) {
  const auto ports = [](int mixed, const AppSettingProps& settings) {
    const PatchDrovakConfig patch = withLocalProxyPorts({.mixedPort = mixed}, settings);
    return std::array{patch.mixedPort, patch.port, patch.socksPort};
  };
  EXPECT_EQ(ports(1000, {}), (std::array{1000, 0, 0}));
  EXPECT_EQ(ports(1000, {.compatibilityMode = true}), (std::array{0, 1000, 1001}));
  EXPECT_EQ(ports(0, {.compatibilityMode = true}), (std::array{0, 7890, 7891}));
  EXPECT_EQ(ports(1000, {.compatibilityMode = true, .localProxyType = LocalProxyType::none}),
            (std::array{0, 0, 0}));
}

TEST(PatchSettings, WithoutTheDefaultRouteOnlyPublicRangesAreRouted) {
  const Tun tun = buildTunSection({}, {.excludeDefaultRoute = true}, {.enforceRoutes = true});
  // The core routes the list only when it routes at all; without that nothing reaches the tunnel.
  EXPECT_TRUE(tun.autoRoute);
  EXPECT_TRUE(tun.strictRoute);
  const QStringList& routes = tun.routeAddress;
  ASSERT_EQ(routes.size(), 82);
  EXPECT_EQ(routes.first(3), (QStringList{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6"}));
  EXPECT_EQ(routes[73], "255.255.255.254/32");
}

// What the core is told live follows the TUN switch as it stands, and IPv6 is forced on only while
// TUN is on; the sender still keeps TUN off until it is authorised.
TEST(PatchSettings, LiveSettingsFollowTheTunSwitch) {
  for (const bool on : {false, true}) {
    PatchDrovakConfig patch;
    patch.tun.enable = on;
    const UpdateParams params = buildUpdateParams(patch, {}, {});
    EXPECT_EQ(params.tun.enable, on);
    EXPECT_EQ(params.ipv6, on);
  }
}

}  // namespace
}  // namespace kestrune::app
