// Which networks the machine is on.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace kestrune::platform {

enum class NetworkKind { kWifi, kEthernet, kMobile, kVpn, kBluetooth, kOther };

struct WifiNetwork {
  QString ssid;
  QString bssid;
};

struct Networks {
  QList<NetworkKind> kinds;  // each once, in order; empty when offline
  std::optional<WifiNetwork> wifi;
};

// Blocks. Where the system does not tell a Wi-Fi's name, there is no `wifi`.
Networks ReadNetworks();

// Whether the user has to allow it before the system tells a Wi-Fi's name, and has not.
bool IsWifiNameWithheld();

// Calls back on the UI thread, often several times, whenever the networks may have changed.
void WatchNetworks(QObject* context, std::function<void()> callback);

}  // namespace kestrune::platform
