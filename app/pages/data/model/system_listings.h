// The routing table and the system's proxy settings, as the texts that the diagnostics show.
#pragma once

#include "app/models/network_records.h"
#include "base/result.h"

namespace kestrune::app {

// "default", or the address and its prefix length; an IPv4 network is cut short, as in "10/8".
QString formatRouteDestination(const QString& address, int prefixLength);
// The IPv4 rows of what Windows' route command prints, in whatever language.
QList<RouteEntry> parseRoutePrintOutput(const QString& text);
QString routeTableText(const QList<RouteEntry>& routes);
QString systemProxyDumpText(const QList<SystemProxyInfo>& services);

// Both block.
Result<QList<RouteEntry>> loadRouteTable();
Result<QList<SystemProxyInfo>> loadSystemProxySettings();

}  // namespace kestrune::app
