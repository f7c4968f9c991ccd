// What the machine says about its network, for the diagnostics.
#pragma once

#include "app/models/network_records.h"

namespace kestrune::app {

struct NetworkInfo {
  QString ssid;
  QString bssid;
  SystemNetworkStatus status;  // of the DNS servers only those of IPv4, if there are any

  bool operator==(const NetworkInfo&) const = default;
};

// Blocks. What cannot be found out stays empty, and `proxyServer` is left to the caller.
NetworkInfo loadNetworkInfo();

}  // namespace kestrune::app
