// Everything that the screens show and the controllers act on. There is one for the running app,
// and it is passed to whoever needs it; tests make their own. UI thread only.
//
//   state.appSetting.field(&AppSettingProps::autoLaunch)  // a Binding for a row
//   state.isStart.watch(this, [this](bool on) { ... });
//
// Setting a value is all there is to changing a setting: the shell saves it and tells the core.
// The const functions subscribe to what they read, as get() does.
#pragma once

#include <QSizeF>

#include "app/models/config.h"
#include "app/models/fixed_list.h"
#include "app/models/groups.h"
#include "app/models/loading_flag.h"
#include "app/models/network_records.h"
#include "app/models/profile.h"
#include "app/state/observable.h"

namespace kestrune::app {

// What the system's proxy settings should be.
struct ProxyState {
  bool isStart = false;  // switched on and not suspended
  bool systemProxy = false;
  QStringList bassDomain;  // the hosts that bypass the proxy
  int port = 0;            // of HTTP
  int socksPort = 0;

  bool operator==(const ProxyState&) const = default;
};

struct TrayState {
  Mode mode = Mode::rule;
  int port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<QString> locale;
  Brightness brightness = Brightness::light;
  QList<Group> groups;
  SelectedMap selectedMap;
  bool showTrayTitle = false;
  bool sceneEnabled = false;

  bool operator==(const TrayState&) const = default;
};

class AppState {
 public:
  AppState();
  ~AppState();

  // The settings.
  Observable<AppSettingProps> appSetting;
  Observable<WindowProps> windowSetting;
  Observable<VpnProps> vpnSetting;
  Observable<NetworkProps> networkSetting;
  Observable<ThemeProps> themeSetting;
  Observable<ProxiesStyleProps> proxiesStyleSetting;
  Observable<PatchDrovakConfig> patchDrovakConfig;
  Observable<std::optional<qint64>> currentProfileId;
  Observable<bool> overrideDns;
  Observable<QList<HotKeyAction>> hotKeyActions;
  Observable<QStringList> excludeSSIDs;
  Derived<Config> config;
  void setConfig(const Config& settings);

  // The database's content. Change the profiles through ProfileList, which also stores them.
  Observable<QList<Profile>> profiles;
  Observable<QList<Script>> scripts;
  Derived<std::optional<Profile>> currentProfile;
  Derived<SelectedMap> selectedMap;
  std::optional<Profile> profile(std::optional<qint64> id) const;

  // The core and the switch.
  Observable<bool> init;  // start-up has finished
  Observable<CoreStatus> coreStatus{CoreStatus::connecting};
  Observable<TunAuthorizationState> authorizedTunEnable;
  Observable<std::optional<qint64>> runTime;  // milliseconds since switching on
  // The core has opened the local proxy's ports since the switch went on. Until then the system's
  // proxy would send every program's traffic to a closed port, or to another program that has it.
  Observable<bool> localProxyOpened;
  Derived<bool> isStart;
  Derived<bool> suspend;  // on a Wi-Fi network that the user excluded
  Derived<ProxyState> proxyState;
  Derived<TrayState> trayState;
  Derived<UpdateParams> updateParams;

  // What the core reports.
  Observable<FixedList<Log>> logs{FixedList<Log>(1000)};
  Observable<FixedList<TrackerInfo>> requests{FixedList<TrackerInfo>(1000)};
  Observable<FixedList<Traffic>> traffics{FixedList<Traffic>(30)};  // a rate for each second
  Observable<Traffic> totalTraffic;
  Observable<QList<ExternalProvider>> providers;
  void setExternalProvider(const ExternalProvider& provider);

  Observable<QList<Group>> groups;
  Observable<std::optional<qint64>> groupsProfileId;  // whose groups those are
  Derived<QList<Group>> currentGroups;  // those that the mode uses, with every `now` blanked
  Derived<ProxiesSortType> proxiesSortType;
  Observable<int> sortNum;  // counted up to have the groups sorted again
  // The member that the group uses; nothing if there is no such group.
  std::optional<QString> proxyName(const QString& group) const;
  SelectedProxyState realSelectedProxyState(const QString& name) const;

  Observable<DelayMap> delayDataSource;
  void setDelay(const Delay& delay);
  // A test of a server's delay shows as testing from its start, and its outcome only if no later
  // test of that server under that URL has started: an earlier test may end after a later one, as
  // a timeout long after a delay.
  int startDelayTest(const QString& name, const QString& url);
  void endDelayTest(int test, const Delay& delay);
  // Forgets every delay, and the outcomes of the tests under way, which are of servers before.
  void clearDelays();
  // Of the server that `name` leads to, under the test URL in force for it.
  std::optional<int> delay(const QString& name) const;
  QString realTestUrl(const std::optional<QString>& preferred = std::nullopt) const;

  // The network.
  Observable<QList<Connectivity>> currentConnectivities;
  Observable<std::optional<QString>> currentSSID;
  Observable<std::optional<QString>> localIp;
  Observable<NetworkDetectionState> networkDetection;
  Observable<int> checkIpNum;  // counted up whenever the public address may have changed
  Derived<ConnectPolicyDecision> connectPolicy;
  Derived<std::optional<SceneProps>> matchedScene;
  Derived<std::optional<SceneProps>> activeScene;

  // The desktop and the window.
  Observable<int> version;  // the operating system's major version
  Observable<QString> deviceId;
  Observable<WifiSsidPermission> locationPermissions{WifiSsidPermission::denied};
  Observable<bool> notificationsPermission;
  Observable<bool> batteryOptimizationDisable;
  Observable<Brightness> systemBrightness;
  Observable<bool> foreground{true};
  Observable<PageLabel> currentPageLabel;
  Observable<QSizeF> viewSize{QSizeF(0, 0)};
  Derived<ViewMode> viewMode;

  // Work under way. Keys are those of profileUpdateKey() and geoResourceKey().
  LoadingFlag& loading(LoadingTag tag) { return m_loading[static_cast<size_t>(tag)]; }
  bool isUpdating(const QString& key) const { return m_updating->contains(key); }
  void setUpdating(const QString& key, bool updating);

 private:
  Config assembleConfig() const;
  QList<Group> groupsInUse() const;
  ProxyState assembleProxyState() const;
  TrayState assembleTrayState() const;

  LoadingFlag m_loading[2];
  Observable<QSet<QString>> m_updating;
  int m_delayTestsStarted = 0;
  QHash<QString, int> m_latestDelayTests;  // by test URL and server
};

QString profileUpdateKey(qint64 profileId);
QString geoResourceKey(GeoResource resource);

inline void incrementCounter(Observable<int>& counter) { counter.set(counter.peek() + 1); }

}  // namespace kestrune::app
