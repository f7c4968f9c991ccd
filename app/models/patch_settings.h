// How the app's settings adjust the stored patch before the core gets it.
#pragma once

#include "app/models/config.h"
#include "app/models/core_records.h"

namespace kestrune::app {

// No listeners with the proxy type `none`. In compatibility mode, an HTTP listener in place of the
// mixed one and a SOCKS listener one port above.
PatchDrovakConfig withLocalProxyPorts(PatchDrovakConfig patch, const AppSettingProps& settings);

// Where the core takes HTTP proxy requests; 0 if nowhere.
int localProxyPort(const PatchDrovakConfig& patch, const AppSettingProps& settings);
// Where it takes SOCKS: the same mixed port, or the one above the HTTP port in compatibility mode.
int localSocksPort(const PatchDrovakConfig& patch, const AppSettingProps& settings);
// Those that the system's proxy points at: the two above.
std::pair<int, int> localProxyPorts(const PatchDrovakConfig& patch,
                                    const AppSettingProps& settings);
// The highest mixed port that leaves room for what compatibility mode opens above it.
int highestMixedPort(const AppSettingProps& settings);

Tun tunWithAutoRoute(Tun tun);
// The section as it would be with TUN on; whoever sends it still sets `enable` by authorisation.
Tun buildTunSection(const Tun& tun, const AppSettingProps& settings, const VpnProps& vpn);

// With the user's own database sources, unless they are archives, and the update schedule.
PatchDrovakConfig withGeoSettings(PatchDrovakConfig patch, const AppSettingProps& settings);

// Trimmed; empty for the "https://" that an untouched field holds.
QString normalizedGeoLiteUrl(const QString& text);
// Only the app can unpack these.
bool isArchiveUrl(const QString& url);

// TUN as the user switched it; the sender keeps it off until it is authorised.
UpdateParams buildUpdateParams(const PatchDrovakConfig& patch, const AppSettingProps& settings,
                               const VpnProps& vpn);

}  // namespace kestrune::app
