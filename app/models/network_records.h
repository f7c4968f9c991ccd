// What the app finds out about the machine's network.
#pragma once

#include <QList>
#include <QStringList>
#include <optional>

namespace kestrune::app {

// The address that the outside world sees.
struct IpInfo {
  QString ip;
  QString countryCode;

  bool operator==(const IpInfo&) const = default;
};

struct NetworkDetectionState {
  bool isLoading = true;
  std::optional<IpInfo> ipInfo;

  bool operator==(const NetworkDetectionState&) const = default;
};

struct RouteEntry {
  QString destination;  // "default", or address and prefix length
  QString gateway;      // "*" for none
  QString flags;        // "U", then "G" with a gateway and "H" for a single host
  QString iface;
  bool ipv6 = false;

  bool operator==(const RouteEntry&) const = default;
};

struct SystemProxyInfo {
  QString iface;
  QString host;
  int port = 0;
  QString pac;
  QStringList exclusions;
  bool vpn = false;

  bool operator==(const SystemProxyInfo&) const = default;
};

struct NetworkDevice {
  QString name;
  QString address;  // IPv4 if it has one
  std::optional<int> mtu;

  bool operator==(const NetworkDevice&) const = default;
};

struct SystemNetworkStatus {
  bool httpProxy = false;
  bool httpsProxy = false;
  bool pac = false;
  bool proxyServer = false;
  QStringList dns;
  QList<NetworkDevice> devices;

  bool operator==(const SystemNetworkStatus&) const = default;
};

struct HostLatency {
  QString host;
  int milliseconds = -1;  // -1 when the probe failed

  bool operator==(const HostLatency&) const = default;
};

}  // namespace kestrune::app
