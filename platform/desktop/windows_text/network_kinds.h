// How the IP helper's list of adapters and the WLAN service's current connection become the
// networks that the app shows.
#pragma once

#include <QByteArrayView>

#include "platform/desktop/connectivity.h"

namespace kestrune::platform {

struct AdapterState {
  unsigned long type = 0;  // IF_TYPE_*
  QString description;     // as the driver names the device
  bool up = false;
  bool routable = false;  // it has an address beyond its link
};

// Bluetooth and most VPNs show as Ethernet or as virtual, so their drivers' names tell them.
NetworkKind KindOfAdapter(unsigned long type, const QString& description);
// The kinds of the adapters that are up and routable, each once, in order; the Wi-Fi only with a
// Wi-Fi adapter among them.
Networks NetworksOf(const QList<AdapterState>& adapters, std::optional<WifiNetwork> wifi);
// BSSID as six bytes; none where the WLAN service gave no name.
std::optional<WifiNetwork> WifiOf(QByteArrayView ssid, QByteArrayView bssid);

}  // namespace kestrune::platform
