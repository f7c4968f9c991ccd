// The address under which other devices on the network reach this one.
#pragma once

#include <QString>

namespace kestrune::app {

// Wi-Fi and the first wired interface come first, and IPv4 before IPv6. Empty when there is no
// address. It asks the system, which can take a moment.
QString getLocalIp();
// The same among IPv4 addresses alone, for a server that listens on IPv4.
QString getLocalIpv4();

}  // namespace kestrune::app
