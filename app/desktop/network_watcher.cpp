#include "app/desktop/network_watcher.h"

#include "app/desktop/transfer/local_address.h"
#include "app/models/app_log.h"
#include "platform/desktop/connectivity.h"

namespace kestrune::app {
namespace {

// One change of network comes as a burst of reports.
constexpr std::chrono::milliseconds kSettleTime{300};

Connectivity toConnectivity(platform::NetworkKind kind) {
  constexpr Connectivity kInOrder[] = {Connectivity::wifi,      Connectivity::ethernet,
                                       Connectivity::mobile,    Connectivity::vpn,
                                       Connectivity::bluetooth, Connectivity::other};
  return kInOrder[static_cast<size_t>(kind)];
}

std::optional<QString> ssidOf(const platform::Networks& networks) {
  return networks.wifi ? std::optional(networks.wifi->ssid) : std::nullopt;
}

WifiSsidPermission checkWifiPermission() {
  return platform::IsWifiNameWithheld() ? WifiSsidPermission::denied : WifiSsidPermission::granted;
}

}  // namespace

NetworkWatcher::NetworkWatcher(AppState& state) : m_state(state) {
  m_state.locationPermissions.set(checkWifiPermission());
  platform::WatchNetworks(this, [this] {
    m_debouncer.call(
        "look", [this] { look(); }, kSettleTime);
  });
  look();
}

void NetworkWatcher::look() {
  m_worker.run([] { return std::pair(platform::ReadNetworks(), getLocalIp()); })
      .then(this, [this](const std::pair<platform::Networks, QString>& found) {
        publish(found.first, found.second);
      });
}

void NetworkWatcher::publish(const platform::Networks& networks, const QString& localIp) {
  QList<Connectivity> kinds;
  for (const platform::NetworkKind kind : networks.kinds) kinds.append(toConnectivity(kind));
  if (kinds.isEmpty()) kinds = {Connectivity::none};
  const std::optional<QString> ssid = ssidOf(networks);
  if (kinds == m_state.currentConnectivities.peek() && ssid == m_state.currentSSID.peek() &&
      localIp == m_state.localIp.peek()) {
    return;
  }

  // Together, or a scene would be chosen for the new kind of network under the old name.
  batchChanges([&] {
    m_state.currentConnectivities.set(kinds);
    m_state.currentSSID.set(ssid);
    m_state.localIp.set(localIp);
  });
  if (ssid) printLog("Wi-fi SSID: " + *ssid + ' ');
  if (!std::exchange(m_known, true)) return;

  printLog("connectivityChanged " + QString::fromStdString(TextForm(kinds)));
  const bool hasVpn = kinds.contains(Connectivity::vpn);
  if (std::exchange(m_hadVpn, hasVpn) == hasVpn) incrementCounter(m_state.checkIpNum);
}

Future<std::optional<QString>> getWifiBssid() {
  return runInWorker([] {
    const std::optional<platform::WifiNetwork> wifi = platform::ReadNetworks().wifi;
    return wifi ? std::optional(wifi->bssid) : std::nullopt;
  });
}

Future<void> refreshWifiPermission(QObject* owner, AppState& state) {
  state.locationPermissions.set(checkWifiPermission());
  if (state.locationPermissions.peek() != WifiSsidPermission::granted) return {};
  return runInWorker(platform::ReadNetworks).then(owner, [&state](const platform::Networks& now) {
    state.currentSSID.set(ssidOf(now));
  });
}

}  // namespace kestrune::app
