/*
 * Checks how groups, delays, the system proxy and the on-demand rules follow from settings and
 * core reports. Most group tests start from one sample report, built by reportedGroups(), and
 * compare member names in order. The AppState tests set observables on a fresh state and read the
 * derived values, so the order of the sets within a test is part of what it checks.
 */
#include "app/models/app_state.h"

#include <gmock/gmock.h>

#include "app/models/network_policy.h"
#include "app/models/patch_settings.h"
#include "base/json.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::Must;

// "gone" is listed but has no entry of its own, and Zeta is listed but is a server, so neither
// becomes a group. The group "auto" is hidden and has its own test URL, which the delay and mode
// tests rely on.
QList<Group> reportedGroups(const GroupOrder& order = {}) {
  return Must(computeGroups(
      Must(ParseJson(R"({"all": ["GLOBAL", "main", "Zeta", "auto", "gone"], "proxies": {
      "GLOBAL": {"name": "GLOBAL", "type": "Selector", "now": "main", "all": ["main"]},
      "main": {"name": "main", "type": "Selector", "now": "auto", "all": ["dead", "new", "gone", "Zeta", "auto"]},
      "auto": {"name": "auto", "type": "URLTest", "now": "Zeta", "testUrl": "own", "hidden": true, "all": ["Zeta"]},
      "Zeta": {"name": "Zeta", "type": "Trojan"}, "dead": {"name": "dead", "type": "Trojan"},
      "new": {"name": "new", "type": "Trojan"}}})")),
      order));
}

// Serves groups and their members alike. Joining the names lets one comparison check both content
// and order.
template <typename T>
QString names(const QList<T>& items) {
  QStringList texts;
  for (const T& item : items) texts << item.name;
  return texts.join(' ');
}

TEST(Groups, AreBuiltAndSorted) {
  EXPECT_EQ(names(reportedGroups()), "GLOBAL main auto");
  // Unsorted members keep the order of the report, less the missing "gone".
  EXPECT_EQ(names(reportedGroups()[1].all), "dead new Zeta auto");
  // Upper case sorts before lower case, which puts Zeta ahead of auto.
  EXPECT_EQ(names(reportedGroups({ProxiesSortType::name})[1].all), "Zeta auto dead new");
  const DelayMap delays = {{"default", {{"Zeta", 120}, {"dead", -1}}}, {"own", {{"Zeta", 45}}}};
  // The group auto counts with the 45 that Zeta has under auto's own URL, and Zeta itself with its
  // 120 under the default one. A server without a delay follows them, and the failed one, at -1,
  // comes last.
  EXPECT_EQ(names(reportedGroups({ProxiesSortType::delay, delays, {}, "default"})[1].all),
            "auto Zeta new dead");
}

TEST(Groups, SelectionsThatLoopStillResolve) {
  const QList<Group> groups = {{.all = {{.name = "b"}}, .name = "a"},
                               {.all = {{.name = "a"}}, .name = "b"}};
  // From a the choice leads to b, whose choice leads back to a; the walk must end there and not
  // run forever.
  EXPECT_EQ(resolveRealProxy("a", groups, {{"a", "b"}, {"b", "a"}}).proxyName, "b");
}

// As after an update of the profile or a provider took the chosen server away.
TEST(Groups, AChoiceThatIsNoLongerAMemberGivesWayToTheCores) {
  const QList<Group> groups = reportedGroups();
  EXPECT_EQ(effectiveProxyName(groups[1], "gone"), "auto");
  EXPECT_EQ(effectiveProxyName(groups[1], "new"), "new");
  // GLOBAL leads to main, whose stored choice is gone, so the core's own pick, auto, is taken and
  // leads to Zeta.
  EXPECT_EQ(resolveRealProxy("GLOBAL", groups, {{"main", "gone"}}).proxyName, "Zeta");
}

TEST(AppState, DelaysAndGroupsFollowSelectionAndMode) {
  AppState state;
  state.groups.set(reportedGroups());
  state.profiles.set({{.id = 1}});
  state.currentProfileId.set(1);
  QObject context;
  QList<std::optional<int>> delays;
  // The watcher reports once at the start, which accounts for the empty first entry expected
  // below.
  watch(
      &context, [&] { return state.delay("GLOBAL"); },
      [&](std::optional<int> delay) { delays << delay; });
  state.setDelay({"Zeta", "own", 45});
  // Adds no entry to the list, as GLOBAL still leads to Zeta. The -1 shows only once the profile
  // selects dead for main.
  state.setDelay({"dead", state.realTestUrl(), -1});
  state.profiles.set({{.id = 1, .selectedMap = {{"main", "dead"}}}});
  EXPECT_EQ(delays, (QList<std::optional<int>>{std::nullopt, 45, -1}));

  // Rule mode drops GLOBAL by its name and auto because it is hidden.
  EXPECT_EQ(names(state.currentGroups.get()), "main");
  state.patchDrovakConfig.field(&PatchDrovakConfig::mode).set(Mode::global);
  EXPECT_EQ(names(state.currentGroups.get()), "GLOBAL main auto");
}

TEST(AppState, AnExcludedNetworkSuspendsTheSystemProxyButNotTheSwitch) {
  AppState state;
  // Zero milliseconds already counts as switched on, because isStart asks only whether there is a
  // value.
  state.runTime.set(0);
  // Nor before the core has opened the port that it points at.
  EXPECT_FALSE(state.proxyState->isStart);
  state.localProxyOpened.set(true);
  state.excludeSSIDs.set({"home"});
  EXPECT_TRUE(state.proxyState->isStart);
  state.currentSSID.set("home");
  // The disconnect rules are on-demand rules: they act only while that switch is on.
  EXPECT_TRUE(state.proxyState->isStart);
  state.appSetting.update([](AppSettingProps& settings) { settings.onDemandEnabled = true; });
  EXPECT_FALSE(state.proxyState->isStart);
  // The tray follows the switch itself, which a suspension leaves on.
  EXPECT_TRUE(state.trayState->isStart);
}

// Each entry of the system proxy goes to a listener that the core opens for its protocol.
TEST(AppState, TheSystemProxyPointsEachProtocolAtItsListener) {
  // In order: the mixed port, compatibility mode, and the HTTP and SOCKS ports expected. A mixed
  // port of 0 must still give usable ports.
  const std::tuple<int, bool, int, int> cases[] = {
      {7890, false, 7890, 7890}, {7890, true, 7890, 7891}, {0, true, 7890, 7891}};
  for (const auto& [mixed, compatible, http, socks] : cases) {
    AppState state;
    state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(mixed);
    state.appSetting.update([&](AppSettingProps& app) { app.compatibilityMode = compatible; });
    // The ports as the core is told to open them. The system proxy's ports are worked out
    // separately, so the two must agree; either the mixed listener or the protocol's own will do.
    const PatchDrovakConfig opened =
        withLocalProxyPorts(state.patchDrovakConfig.get(), state.appSetting.get());
    EXPECT_EQ(std::pair(state.proxyState->port, state.proxyState->socksPort),
              std::pair(http, socks))
        << mixed << ' ' << compatible;
    EXPECT_THAT((std::array{opened.mixedPort, opened.port}), testing::Contains(http));
    EXPECT_THAT((std::array{opened.mixedPort, opened.socksPort}), testing::Contains(socks));
  }
}

TEST(NetworkPolicy, DecidesByNetwork) {
  using enum Connectivity;
  using enum ConnectPolicyDecision;
  // The default scene stands first and the one for any Wi-Fi before that for cafe, so the cases
  // show that the closest match wins, not the first in the list.
  const AppSettingProps settings{
      .onDemandEnabled = true,
      .onDemandCellular = false,
      .onDemandSsids = {"cafe"},
      .scenes = {{.matchType = SceneMatchType::defaultScene, .remark = "default"},
                 {.remark = "any"},
                 {.ssid = "cafe", .remark = "cafe"},
                 {.matchType = SceneMatchType::cellular, .remark = "cellular"}}};
  // Wi-Fi outranks cellular when both are up, an unknown name is treated as unlisted, and having
  // no network holds the present state instead of disconnecting.
  const std::tuple<QList<Connectivity>, std::optional<QString>, ConnectPolicyDecision, QString>
      cases[] = {{{wifi, mobile}, "cafe", connect, "cafe"},
                 {{wifi}, "home", disconnect, "any"},
                 {{wifi}, std::nullopt, disconnect, "any"},
                 {{ethernet}, std::nullopt, connect, "default"},
                 {{mobile}, std::nullopt, disconnect, "cellular"},
                 {{none}, std::nullopt, hold, "default"}};
  for (const auto& [networks, ssid, decision, scene] : cases) {
    EXPECT_EQ(decideConnectPolicy(settings, networks, ssid), decision);
    // The result is dereferenced unchecked, which the default scene allows by matching where no
    // other does.
    EXPECT_EQ(matchScene(settings.scenes, networks, ssid)->remark, scene);
  }
}

TEST(FixedList, KeepsTheNewestAndEveryAdditionIsAChange) {
  FixedList<int> list(2);
  list.add({1, 7, 7});
  const FixedList<int> before = list;
  // The items are 7, 7 before and after, yet the lists must differ, or a repeated entry would pass
  // unnoticed by whoever compares them.
  list.add({7});
  EXPECT_EQ(list.items(), (QList{7, 7}));
  EXPECT_NE(list, before);
}

}  // namespace
}  // namespace kestrune::app
