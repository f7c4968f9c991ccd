#include "app/models/app_setting_props.h"

#include <algorithm>
#include <climits>
#include <tuple>

namespace kestrune::app {
namespace {

// The codecs here never fail: what they don't accept leaves the field at its default.

std::optional<int> integerIn(const Value& in) {
  if (!in.IsInt() && !in.IsString()) return std::nullopt;
  bool ok = false;
  const int number = toQString(in.ToString()).toInt(&ok);
  return ok ? std::optional(number) : std::nullopt;
}

template <int kLow, int kHigh>
struct Between : Codec<int> {
  static Status Decode(const Value& in, int& out, const Place&) {
    const std::optional<int> number = integerIn(in);
    if (number && *number >= kLow && *number <= kHigh) out = *number;
    return {};
  }
};

template <const auto& kChoices>
struct OneOf : Codec<int> {
  static Status Decode(const Value& in, int& out, const Place&) {
    const std::optional<int> number = integerIn(in);
    if (number && std::ranges::count(kChoices, *number) > 0) out = *number;
    return {};
  }
};

struct Fingerprint : Codec<QString> {
  static Status Decode(const Value& in, QString& out, const Place&) {
    for (const char* name : kTcpFingerprints) {
      if (in.AsString() == name) out = name;
    }
    return {};
  }
};

}  // namespace

void AppSettingProps::Describe(FieldTable<AppSettingProps>& field) {
  // A choice that this build does not know, as a later release may store one, falls back alone:
  // otherwise it would take every general setting back to its default.
  field("locale", &AppSettingProps::locale);
  field("onlyStatisticsProxy", &AppSettingProps::onlyStatisticsProxy);
  field("autoLaunch", &AppSettingProps::autoLaunch);
  field("silentLaunch", &AppSettingProps::silentLaunch);
  field("autoRun", &AppSettingProps::autoRun);
  field("alwaysOn", &AppSettingProps::alwaysOn);
  field("onDemandEnabled", &AppSettingProps::onDemandEnabled);
  field("onDemandWifi", &AppSettingProps::onDemandWifi);
  field("onDemandCellular", &AppSettingProps::onDemandCellular);
  field("onDemandSsids", &AppSettingProps::onDemandSsids);
  field.With<LenientList<OnDemandRuleProps>>("onDemandRules", &AppSettingProps::onDemandRules);
  field("disconnectOnSleep", &AppSettingProps::disconnectOnSleep);
  field("showDisconnectInfo", &AppSettingProps::showDisconnectInfo);
  field("openLogs", &AppSettingProps::openLogs);
  field("closeConnections", &AppSettingProps::closeConnections);
  field("testUrl", &AppSettingProps::testUrl);
  field("isAnimateToPage", &AppSettingProps::isAnimateToPage);
  field("showLabel", &AppSettingProps::showLabel);
  field("disclaimerAccepted", &AppSettingProps::disclaimerAccepted);
  field("minimizeOnExit", &AppSettingProps::minimizeOnExit);
  field("hidden", &AppSettingProps::hidden);
  field("developerMode", &AppSettingProps::developerMode);
  field("restoreStrategy", &AppSettingProps::restoreStrategy, kIgnoreError);
  field("showTrayTitle", &AppSettingProps::showTrayTitle);
  field("customUserAgent", &AppSettingProps::customUserAgent);
  field("enableFallback", &AppSettingProps::enableFallback);
  field("sceneEnabled", &AppSettingProps::sceneEnabled);
  field.With<LenientList<SceneProps>>("scenes", &AppSettingProps::scenes);
  field("simpleMode", &AppSettingProps::simpleMode);
  field("simpleModeGroup", &AppSettingProps::simpleModeGroup);
  field("urlTestInterval", &AppSettingProps::urlTestInterval);
  field("urlTestTolerance", &AppSettingProps::urlTestTolerance);
  field("urlTestTimeout", &AppSettingProps::urlTestTimeout);
  field("connectivityMethod", &AppSettingProps::connectivityMethod, kIgnoreError);
  field.With<LenientList<CustomGroupProps>>("customGroups", &AppSettingProps::customGroups);
  field.With<LenientList<PolicyGroupProps>>("policyGroups", &AppSettingProps::policyGroups);
  field.With<LenientList<HomeFold>>("homeFolds", &AppSettingProps::homeFolds);
  field("logAutoDelete", &AppSettingProps::logAutoDelete, kIgnoreError);
  field("proxyLogEnabled", &AppSettingProps::proxyLogEnabled);
  field("dnsLogEnabled", &AppSettingProps::dnsLogEnabled);
  field("overwriteExistingNodes", &AppSettingProps::overwriteExistingNodes);
  field("autoRenameNodes", &AppSettingProps::autoRenameNodes);
  field("vpnReminder", &AppSettingProps::vpnReminder);
  field("gentlePolicy", &AppSettingProps::gentlePolicy);
  field("autoRotate", &AppSettingProps::autoRotate);
  field("allowThirdPartyKeyboard", &AppSettingProps::allowThirdPartyKeyboard);
  field("excludeDefaultRoute", &AppSettingProps::excludeDefaultRoute);
  field("hapticFeedback", &AppSettingProps::hapticFeedback);
  field("clipboardImportEnabled", &AppSettingProps::clipboardImportEnabled);
  field("logScrollFrequency", &AppSettingProps::logScrollFrequency);
  field("logAllowAccess", &AppSettingProps::logAllowAccess);
  field("memoryPressureMonitor", &AppSettingProps::memoryPressureMonitor);
  field("compatibilityMode", &AppSettingProps::compatibilityMode);
  field("proxyShareAuth", &AppSettingProps::proxyShareAuth);
  field("proxyShareHttpsDecrypt", &AppSettingProps::proxyShareHttpsDecrypt);
  field("localProxyType", &AppSettingProps::localProxyType, kIgnoreError);
  field("localProxyAddress", &AppSettingProps::localProxyAddress, kIgnoreError);
  field.With<OrDefault<FrontProxyProps>>("frontProxy", &AppSettingProps::frontProxy, kIgnoreError);
  field("tlsImplementation", &AppSettingProps::tlsImplementation, kIgnoreError);
  field.With<Fingerprint>("tcpFingerprint", &AppSettingProps::tcpFingerprint);
  field.With<OneOf<kTcpMaxReadLengths>>("tcpMaxReadLength", &AppSettingProps::tcpMaxReadLength);
  field("udpForwarding", &AppSettingProps::udpForwarding);
  field("udpDisableStun", &AppSettingProps::udpDisableStun);
  field("udpAllowedPorts", &AppSettingProps::udpAllowedPorts);
  field.With<Between<1, INT_MAX>>("udpTimeout", &AppSettingProps::udpTimeout);
  field("tailscaleEnabled", &AppSettingProps::tailscaleEnabled);
  field("tailscaleAuthKey", &AppSettingProps::tailscaleAuthKey, kSecret);
  field("tailscaleControlUrl", &AppSettingProps::tailscaleControlUrl);
  field("tailscaleExitNode", &AppSettingProps::tailscaleExitNode);
  field("tailscaleAlwaysDerp", &AppSettingProps::tailscaleAlwaysDerp);
  field("configBackgroundUpdate", &AppSettingProps::configBackgroundUpdate);
  field("configUpdateRemind", &AppSettingProps::configUpdateRemind);
  field.With<Between<1, 7>>("configUpdateIntervalDays", &AppSettingProps::configUpdateIntervalDays);
  field("moduleBackgroundUpdate", &AppSettingProps::moduleBackgroundUpdate);
  field("moduleUpdateRemind", &AppSettingProps::moduleUpdateRemind);
  field.With<Between<1, 7>>("moduleUpdateIntervalDays", &AppSettingProps::moduleUpdateIntervalDays);
  field("subscriptionUpdateOnOpen", &AppSettingProps::subscriptionUpdateOnOpen);
  field("subscriptionBackgroundUpdate", &AppSettingProps::subscriptionBackgroundUpdate);
  field.With<Between<1, 24>>("subscriptionUpdateIntervalHours",
                             &AppSettingProps::subscriptionUpdateIntervalHours);
  field("subscriptionLastUpdate", &AppSettingProps::subscriptionLastUpdate);
  field("subscriptionDns", &AppSettingProps::subscriptionDns);
  field("subscriptionRemind", &AppSettingProps::subscriptionRemind);
  field.With<OneOf<kSubscriptionTimeouts>>("subscriptionTimeout",
                                           &AppSettingProps::subscriptionTimeout);
  field("subscriptionSortByPing", &AppSettingProps::subscriptionSortByPing);
  field("subscriptionKeepProxyThrough", &AppSettingProps::subscriptionKeepProxyThrough);
  field("subscriptionSendHwid", &AppSettingProps::subscriptionSendHwid);
  field("subscriptionDeleteConfirm", &AppSettingProps::subscriptionDeleteConfirm);
  field("geoBackgroundUpdate", &AppSettingProps::geoBackgroundUpdate);
  field("geoUpdateRemind", &AppSettingProps::geoUpdateRemind);
  field.With<Between<1, 7>>("geoUpdateIntervalDays", &AppSettingProps::geoUpdateIntervalDays);
  field("geoMaxmindAccountId", &AppSettingProps::geoMaxmindAccountId);
  field("geoMaxmindLicenseKey", &AppSettingProps::geoMaxmindLicenseKey, kSecret);
  field("geoCountryUrl", &AppSettingProps::geoCountryUrl);
  field("geoAsnUrl", &AppSettingProps::geoAsnUrl);
  field("geoLastUpdate", &AppSettingProps::geoLastUpdate);
  field("proxySharePassword", &AppSettingProps::proxySharePassword, kSecret);
  field("controllerSecret", &AppSettingProps::controllerSecret, kSecret);
}

AppSettingProps resetAppSettingProps(const AppSettingProps& current) {
  return {.locale = current.locale,
          .disclaimerAccepted = current.disclaimerAccepted,
          .developerMode = current.developerMode};
}

bool coreSettingsChanged(const AppSettingProps& a, const AppSettingProps& b) {
  const auto relevant = [](const AppSettingProps& s) {
    return std::tie(s.compatibilityMode, s.proxyShareAuth, s.proxySharePassword,
                    s.proxyShareHttpsDecrypt, s.localProxyType, s.localProxyAddress, s.frontProxy,
                    s.tlsImplementation, s.tcpFingerprint, s.tcpMaxReadLength, s.udpForwarding,
                    s.udpDisableStun, s.udpAllowedPorts, s.udpTimeout, s.tailscaleEnabled,
                    s.tailscaleAuthKey, s.tailscaleControlUrl, s.tailscaleExitNode,
                    s.tailscaleAlwaysDerp, s.excludeDefaultRoute, s.geoBackgroundUpdate,
                    s.geoUpdateIntervalDays, s.geoCountryUrl, s.geoAsnUrl, s.geoMaxmindLicenseKey,
                    s.controllerSecret);
  };
  return relevant(a) != relevant(b);
}

}  // namespace kestrune::app
