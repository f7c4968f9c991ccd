// The general settings. The member initialisers are the only place where their defaults are given.
#pragma once

#include "app/models/selection_props.h"
#include "base/outside_defaults.h"

namespace kestrune::app {

// The values that some of the settings are limited to.
inline constexpr int kTcpMaxReadLengths[] = {0, 4096, 8192, 16384};
inline constexpr int kSubscriptionTimeouts[] = {5, 10, 15, 20, 25, 30, 45, 60};
inline constexpr const char* kTcpFingerprints[] = {
    "Safari15_3", "Safari15_5", "Safari16_0", "Safari26_3", "Chrome100",  "Chrome110",
    "Chrome120",  "Chrome140",  "Firefox109", "Firefox117", "Firefox120", "Firefox148"};

struct AppSettingProps {
  std::optional<QString> locale;  // such as "zh_CN"; none follows the system
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;  // what older releases had in place of alwaysOn

  bool alwaysOn = false;
  bool onDemandEnabled = false;
  bool onDemandWifi = true;
  bool onDemandCellular = true;
  QStringList onDemandSsids;
  QList<OnDemandRuleProps> onDemandRules;
  bool disconnectOnSleep = false;
  bool showDisconnectInfo = false;

  bool openLogs = false;
  bool closeConnections = true;
  QString testUrl = outside::kTestUrl;
  bool isAnimateToPage = true;
  bool showLabel = false;
  bool disclaimerAccepted = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RestoreStrategy restoreStrategy = RestoreStrategy::compatible;
  bool showTrayTitle = true;
  QString customUserAgent;

  bool enableFallback = false;
  bool sceneEnabled = false;
  QList<SceneProps> scenes;
  bool simpleMode = false;
  QString simpleModeGroup;
  int urlTestInterval = 600;  // seconds
  int urlTestTolerance = 0;   // milliseconds
  int urlTestTimeout = 3;     // seconds
  ConnectivityTestMethod connectivityMethod = ConnectivityTestMethod::tcp;
  QList<CustomGroupProps> customGroups;
  QList<PolicyGroupProps> policyGroups;
  QList<HomeFold> homeFolds;

  LogAutoDelete logAutoDelete = LogAutoDelete::off;
  bool proxyLogEnabled = false;
  bool dnsLogEnabled = false;
  bool overwriteExistingNodes = false;
  bool autoRenameNodes = false;
  bool vpnReminder = false;
  bool gentlePolicy = true;
  bool autoRotate = false;
  bool allowThirdPartyKeyboard = false;
  bool excludeDefaultRoute = false;
  bool hapticFeedback = true;
  bool clipboardImportEnabled = true;
  int logScrollFrequency = 1;
  bool logAllowAccess = false;
  bool memoryPressureMonitor = true;

  bool compatibilityMode = false;
  bool proxyShareAuth = false;
  bool proxyShareHttpsDecrypt = true;
  LocalProxyType localProxyType = LocalProxyType::http;
  LocalProxyAddress localProxyAddress = LocalProxyAddress::loopback;
  FrontProxyProps frontProxy;
  TlsImplementation tlsImplementation = TlsImplementation::openssl;
  QString tcpFingerprint = "Safari15_5";
  int tcpMaxReadLength = 4096;
  bool udpForwarding = true;
  bool udpDisableStun = false;
  QString udpAllowedPorts;  // empty allows all, "0" none
  int udpTimeout = 30;      // seconds

  bool tailscaleEnabled = false;
  QString tailscaleAuthKey;
  QString tailscaleControlUrl = outside::kTailscaleControlUrl;
  QString tailscaleExitNode;
  bool tailscaleAlwaysDerp = false;

  bool configBackgroundUpdate = false;
  bool configUpdateRemind = false;
  int configUpdateIntervalDays = 7;
  bool moduleBackgroundUpdate = false;
  bool moduleUpdateRemind = false;
  int moduleUpdateIntervalDays = 7;

  bool subscriptionUpdateOnOpen = false;
  bool subscriptionBackgroundUpdate = false;
  int subscriptionUpdateIntervalHours = 12;
  QString subscriptionLastUpdate;
  QString subscriptionDns;  // a DNS-over-HTTPS server
  bool subscriptionRemind = false;
  int subscriptionTimeout = 15;  // seconds
  bool subscriptionSortByPing = false;
  bool subscriptionKeepProxyThrough = true;
  bool subscriptionSendHwid = false;
  bool subscriptionDeleteConfirm = false;

  bool geoBackgroundUpdate = false;
  bool geoUpdateRemind = false;
  int geoUpdateIntervalDays = 7;
  QString geoMaxmindAccountId;
  QString geoMaxmindLicenseKey;
  QString geoCountryUrl;
  QString geoAsnUrl;
  QString geoLastUpdate;  // ISO 8601; empty for never

  // What other devices log in with when proxyShareAuth is on. The app draws one whenever it is
  // empty.
  QString proxySharePassword;

  // What the core's control interface asks for when the profile names no secret of its own, so
  // that no web page or other program on this machine can steer the core. The app draws one
  // whenever it is empty.
  QString controllerSecret;

  bool operator==(const AppSettingProps&) const = default;
  static void Describe(FieldTable<AppSettingProps>& field);
};

// The defaults, but for the language, the accepted disclaimer and developer mode.
AppSettingProps resetAppSettingProps(const AppSettingProps& current);

// Whether the core's configuration must be compiled again.
bool coreSettingsChanged(const AppSettingProps& a, const AppSettingProps& b);

}  // namespace kestrune::app
