/*
 * Decides from the settings and the current links whether to connect, and which scene applies.
 * Both decisions take the Wi-Fi name as an optional, and an unknown name never matches one in the
 * settings.
 */
#include "app/models/network_policy.h"

namespace kestrune::app {

ConnectPolicyDecision decideConnectPolicy(const AppSettingProps& settings,
                                          const QList<Connectivity>& networks,
                                          const std::optional<QString>& ssid) {
  using enum ConnectPolicyDecision;
  if (settings.alwaysOn) return connect;
  if (!settings.onDemandEnabled) return hold;
  const bool wired = networks.contains(Connectivity::ethernet);
  // A cable counts as Wi-Fi here, and mobile matters only without either.
  if (!wired && !networks.contains(Connectivity::wifi)) {
    if (!networks.contains(Connectivity::mobile)) return hold;
    return settings.onDemandCellular ? connect : disconnect;
  }
  if (!settings.onDemandWifi) return disconnect;
  // A cable has no name to check, so the list of names does not bind it.
  if (wired || settings.onDemandSsids.isEmpty()) return connect;
  return ssid && settings.onDemandSsids.contains(*ssid) ? connect : disconnect;
}

std::optional<SceneProps> matchScene(const QList<SceneProps>& scenes,
                                     const QList<Connectivity>& networks,
                                     const std::optional<QString>& ssid) {
  constexpr int kNoMatch = 3;
  // The lower rank wins: 0 for this Wi-Fi name or cellular only, 1 for any Wi-Fi, 2 for the
  // default.
  const auto rank = [&](const SceneProps& scene) {
    if (scene.matchType == SceneMatchType::defaultScene) return 2;
    if (scene.matchType == SceneMatchType::cellular) return isCellularOnly(networks) ? 0 : kNoMatch;
    if (!networks.contains(Connectivity::wifi)) return kNoMatch;
    return scene.ssid.isEmpty() ? 1 : scene.ssid == ssid ? 0 : kNoMatch;
  };
  std::optional<SceneProps> best;
  for (const SceneProps& scene : scenes) {
    // Strictly less, so the first of equal scenes stays and `kNoMatch` never gets in.
    if (rank(scene) < (best ? rank(*best) : kNoMatch)) best = scene;
  }
  return best;
}

bool isCellularOnly(const QList<Connectivity>& networks) {
  return networks.contains(Connectivity::mobile) && !networks.contains(Connectivity::wifi);
}

}  // namespace kestrune::app
