/*
 * Collects the Wi-Fi identity, proxy state, name servers and interfaces into one value by asking
 * the platform layer for each in turn. A failed Wi-Fi, proxy or interface query is replaced by an
 * empty default, so the rest is still filled. Name servers and device addresses both go through
 * the same IPv4 preference.
 */
#include "app/pages/data/model/network_info.h"

#include <algorithm>

#include "app/state/qt_text.h"
#include "platform/desktop/connectivity.h"
#include "platform/desktop/system_proxy.h"
#include "platform/network.h"
#include "platform/routes.h"

namespace kestrune::app {
namespace {

// One IPv4 address is enough to drop the IPv6 ones; without any, the whole list is kept. A
// non-empty input therefore never gives an empty result.
QStringList preferIpv4Addresses(const std::vector<IpAddr>& addresses) {
  const bool anyIpv4 = std::ranges::any_of(addresses, &IpAddr::Is4);
  QStringList texts;
  for (const IpAddr& address : addresses) {
    if (address.Is4() || !anyIpv4) texts << toQString(address.ToString());
  }
  return texts;
}

QList<NetworkDevice> listDevices() {
  const auto interfaces = platform::ListInterfaces();
  if (!interfaces) return {};
  QList<NetworkDevice> devices;
  for (const platform::NetworkInterface& device : *interfaces) {
    std::vector<IpAddr> addresses;
    for (const IpPrefix& prefix : device.addresses) addresses.push_back(prefix.addr());
    // The call to first() below needs at least one address.
    if (addresses.empty()) continue;
    const int mtu = platform::InterfaceMtu(device.name);
    devices << NetworkDevice{toQString(device.name), preferIpv4Addresses(addresses).first(),
                             mtu > 0 ? std::optional(mtu) : std::nullopt};
  }
  return devices;
}

}  // namespace

NetworkInfo loadNetworkInfo() {
  const platform::WifiNetwork wifi =
      platform::ReadNetworks().wifi.value_or(platform::WifiNetwork());
  const platform::SystemProxy proxy = platform::ReadSystemProxy().value_or(platform::SystemProxy());
  // An enabled proxy without a host counts as none.
  const bool proxied = proxy.enabled && !proxy.host.isEmpty();
  return {wifi.ssid,
          wifi.bssid,
          {.httpProxy = proxied,
           .httpsProxy = proxied,
           .pac = !proxy.script.isEmpty(),
           .dns = preferIpv4Addresses(platform::SystemNameServers()),
           .devices = listDevices()}};
}

}  // namespace kestrune::app
