/*
 * Turns the settings, profiles, core reports and network state into the values that the rest of
 * the app watches. Writers set the observables, and the formulas given in the constructor work out
 * the derived values, some from one another: proxyState reads isStart and suspend, and trayState
 * reads proxyState. Delay tests share a table of the latest test for each server and URL, so
 * startDelayTest() must supply the number that endDelayTest() is given.
 */
#include "app/models/app_state.h"

#include <algorithm>

#include "app/models/network_policy.h"
#include "app/models/patch_settings.h"

namespace kestrune::app {
namespace {

// Both limits belong to the narrower mode: 600 is mobile, 601 and 840 are laptop, 841 is desktop.
// The initial view size of 0 by 0 therefore counts as mobile.
ViewMode viewModeFor(double width) {
  return width <= 600 ? ViewMode::mobile : width <= 840 ? ViewMode::laptop : ViewMode::desktop;
}

}  // namespace

// The formulas capture this, and some read members declared after their own, as trayState reads
// currentGroups. None may run before the whole object is built, and the object must stay at its
// address.
AppState::AppState()
    : config([this] { return assembleConfig(); }),
      currentProfile([this] { return profile(currentProfileId.get()); }),
      selectedMap([this] { return currentProfile.get().value_or(Profile()).selectedMap; }),
      isStart([this] { return runTime->has_value(); }),
      suspend([this] {
        // The name is tested before it is dereferenced. With no known network name, as on a cable,
        // nothing is suspended.
        return appSetting->onDemandEnabled && currentSSID.get() &&
               excludeSSIDs->contains(*currentSSID.get());
      }),
      proxyState([this] { return assembleProxyState(); }),
      trayState([this] { return assembleTrayState(); }),
      updateParams([this] {
        return buildUpdateParams(patchDrovakConfig.get(), appSetting.get(), vpnSetting.get());
      }),
      currentGroups([this] { return groupsInUse(); }),
      proxiesSortType([this] {
        // Sorting by ping in the general settings takes precedence over the sort type chosen for
        // the proxies.
        return appSetting->subscriptionSortByPing ? ProxiesSortType::delay
                                                  : proxiesStyleSetting->sortType;
      }),
      connectPolicy([this] {
        return decideConnectPolicy(appSetting.get(), currentConnectivities.get(),
                                   currentSSID.get());
      }),
      matchedScene([this] {
        // Matched even while scenes are switched off; only activeScene applies the switch.
        return matchScene(appSetting->scenes, currentConnectivities.get(), currentSSID.get());
      }),
      activeScene([this] { return appSetting->sceneEnabled ? matchedScene.get() : std::nullopt; }),
      viewMode([this] { return viewModeFor(viewSize->width()); }) {}

AppState::~AppState() = default;

Config AppState::assembleConfig() const {
  return {.currentProfileId = currentProfileId.get(),
          .overrideDns = overrideDns.get(),
          .hotKeyActions = hotKeyActions.get(),
          .appSettingProps = appSetting.get(),
          .networkProps = networkSetting.get(),
          .vpnProps = vpnSetting.get(),
          .themeProps = themeSetting.get(),
          .proxiesStyleProps = proxiesStyleSetting.get(),
          .windowProps = windowSetting.get(),
          .patchDrovakConfig = patchDrovakConfig.get(),
          .excludeSSIDs = excludeSSIDs.get()};
}

// The inverse of assembleConfig(): a field added to one must be added to the other, or it is lost
// on a save or a restore. The values are set as one batch because config derives from all of them,
// and one by one they would pass through mixtures of old and new settings.
void AppState::setConfig(const Config& settings) {
  batchChanges([&] {
    currentProfileId.set(settings.currentProfileId);
    overrideDns.set(settings.overrideDns);
    hotKeyActions.set(settings.hotKeyActions);
    appSetting.set(settings.appSettingProps);
    networkSetting.set(settings.networkProps);
    vpnSetting.set(settings.vpnProps);
    themeSetting.set(settings.themeProps);
    proxiesStyleSetting.set(settings.proxiesStyleProps);
    windowSetting.set(settings.windowProps);
    patchDrovakConfig.set(settings.patchDrovakConfig);
    excludeSSIDs.set(settings.excludeSSIDs);
  });
}

std::optional<Profile> AppState::profile(std::optional<qint64> id) const {
  for (const Profile& candidate : profiles.get()) {
    if (candidate.id == id) return candidate;
  }
  return std::nullopt;
}

ProxyState AppState::assembleProxyState() const {
  return {.isStart = isStart.get() && !suspend.get() && localProxyOpened.get(),
          .systemProxy =
              networkSetting->systemProxy && appSetting->localProxyType != LocalProxyType::none,
          .bassDomain = networkSetting->bypassDomain,
          .port = localProxyPort(patchDrovakConfig.get(), appSetting.get()),
          .socksPort = localSocksPort(patchDrovakConfig.get(), appSetting.get())};
}

// isStart is the bare switch here, not the one in proxyState, so the tray still shows the app as
// on while an excluded network suspends it.
TrayState AppState::assembleTrayState() const {
  return {.mode = patchDrovakConfig->mode,
          .port = patchDrovakConfig->mixedPort,
          .autoLaunch = appSetting->autoLaunch,
          .systemProxy = proxyState->systemProxy,
          .tunEnable = patchDrovakConfig->tun.enable,
          .isStart = isStart.get(),
          .locale = appSetting->locale,
          .brightness = systemBrightness.get(),
          .groups = currentGroups.get(),
          .selectedMap = selectedMap.get(),
          .showTrayTitle = appSetting->showTrayTitle,
          .sceneEnabled = appSetting->sceneEnabled};
}

// Replaces the entry of the same name in place. A provider that is not in the list is ignored, not
// added.
void AppState::setExternalProvider(const ExternalProvider& provider) {
  providers.update([&](QList<ExternalProvider>& list) {
    const auto known = std::ranges::find(list, provider.name, &ExternalProvider::name);
    if (known != list.end()) *known = provider;
  });
}

// Direct mode uses no groups, rule mode leaves out the hidden ones and the global one, and global
// mode keeps them all.
QList<Group> AppState::groupsInUse() const {
  const Mode mode = patchDrovakConfig->mode;
  if (mode == Mode::direct) return {};
  QList<Group> used;
  // Taken by value, so that blanking `now` leaves the stored groups alone. With it blank, a core
  // that merely picks another member yields an equal list.
  for (Group group : groups.get()) {
    if (mode == Mode::rule && (group.hidden == true || group.name == kGlobalGroup)) continue;
    group.now = QString();
    for (Proxy& member : group.all) member.now = QString();
    used << group;
  }
  return used;
}

// Goes one step only, and the result may itself be a group. realSelectedProxyState() follows the
// chain to its end.
std::optional<QString> AppState::proxyName(const QString& group) const {
  const Group* found = findGroup(groups.get(), group);
  if (found == nullptr) return std::nullopt;
  return effectiveProxyName(*found, selectedMap->value(group));
}

SelectedProxyState AppState::realSelectedProxyState(const QString& name) const {
  return resolveRealProxy(name, groups.get(), selectedMap.get());
}

void AppState::setDelay(const Delay& delay) {
  // An unchanged value stops here. This also keeps the removal of an unknown delay from creating
  // an empty entry for its URL below.
  if (findDelay(delayDataSource.peek(), delay.url, delay.name) == delay.value) return;
  delayDataSource.mutate([&](DelayMap& delays) {
    if (delay.value) {
      delays[delay.url].insert(delay.name, *delay.value);
    } else {
      delays[delay.url].remove(delay.name);
    }
  });
}

int AppState::startDelayTest(const QString& name, const QString& url) {
  const int test = ++m_delayTestsStarted;
  // Overwrites the number of an earlier test of the same server and URL, which disowns that test's
  // outcome. The line break keeps the two parts of the key apart.
  m_latestDelayTests.insert(url + u'\n' + name, test);
  setDelay({name, url, kDelayTesting});
  return test;
}

void AppState::endDelayTest(int test, const Delay& delay) {
  const QString key = delay.url + u'\n' + delay.name;
  // Numbers start at 1 and a missing key reads as 0, so a finished or cleared test never matches.
  // If test 2 ends before test 1, its entry is removed and test 1 then compares 0 with 1 and is
  // dropped.
  if (m_latestDelayTests.value(key) != test) return;
  m_latestDelayTests.remove(key);
  setDelay(delay);
}

void AppState::clearDelays() {
  // The counter is not reset, so a test from before the clearing can't share its number with a
  // later one.
  m_latestDelayTests.clear();
  delayDataSource.set({});
}

std::optional<int> AppState::delay(const QString& name) const {
  // The test URL comes from the resolution too, since a group may have its own; realTestUrl()
  // falls back on the general setting when it is blank.
  const SelectedProxyState real = realSelectedProxyState(name);
  return findDelay(delayDataSource.get(), realTestUrl(real.testUrl), real.proxyName);
}

QString AppState::realTestUrl(const std::optional<QString>& preferred) const {
  return firstNonBlank(preferred, appSetting->testUrl);
}

// The keys form a set and are not counted: when two updates share a key, the first to end clears
// it.
void AppState::setUpdating(const QString& key, bool updating) {
  m_updating.update([&](QSet<QString>& keys) {
    if (updating) {
      keys.insert(key);
    } else {
      keys.remove(key);
    }
  });
}

// The prefix keeps profiles apart from geo resources, which share the same set of keys: profile 7
// gives "profile_7".
QString profileUpdateKey(qint64 profileId) { return "profile_" + QString::number(profileId); }

QString geoResourceKey(GeoResource resource) { return "geo_resource_" + enumName(resource); }

}  // namespace kestrune::app
