#include "platform/desktop/windows_text/network_kinds.h"

#include <algorithm>

namespace kestrune::platform {
namespace {

constexpr unsigned long kEthernet = 6, kPpp = 23, kVirtual = 53, kWifi = 71, kTunnel = 131,
                        kMobile = 243, kMobile6 = 244;

}  // namespace

NetworkKind KindOfAdapter(unsigned long type, const QString& description) {
  if (description.contains("Bluetooth", Qt::CaseInsensitive)) return NetworkKind::kBluetooth;
  for (const char* vpn : {"TAP-", "Wintun", "WireGuard", "VPN"}) {
    if (description.contains(vpn, Qt::CaseInsensitive)) return NetworkKind::kVpn;
  }
  switch (type) {
    case kEthernet:
      return NetworkKind::kEthernet;
    case kWifi:
      return NetworkKind::kWifi;
    case kMobile:
    case kMobile6:
      return NetworkKind::kMobile;
    case kPpp:
    case kTunnel:
    case kVirtual:
      return NetworkKind::kVpn;
    default:
      return NetworkKind::kOther;
  }
}

Networks NetworksOf(const QList<AdapterState>& adapters, std::optional<WifiNetwork> wifi) {
  Networks networks;
  for (const AdapterState& adapter : adapters) {
    if (adapter.up && adapter.routable) {
      networks.kinds.append(KindOfAdapter(adapter.type, adapter.description));
    }
  }
  auto& kinds = networks.kinds;
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  if (kinds.contains(NetworkKind::kWifi)) networks.wifi = std::move(wifi);
  return networks;
}

std::optional<WifiNetwork> WifiOf(QByteArrayView ssid, QByteArrayView bssid) {
  if (ssid.isEmpty()) return std::nullopt;
  QStringList octets;
  for (const char byte : bssid) {
    octets.append(QString::number(static_cast<uint8_t>(byte), 16).rightJustified(2, '0').toUpper());
  }
  return WifiNetwork{QString::fromUtf8(ssid), octets.join(':')};
}

}  // namespace kestrune::platform
