// Opening the ports that programs on this machine or its network use directly.
#pragma once

#include "core/Corvane/listener/local/auth_server.h"

namespace kestrune::listener {

struct ProxyPort {
  // With both, the first byte of each connection decides.
  bool http = false;
  bool socks = false;
  bool udp = false;
  // The inbound name of datagrams, if it is not the site's.
  std::string udp_in_name;
};
Result<MultiAddrListenerPtr> OpenProxyPort(const Site& site, const ProxyPort& kind,
                                           const AuthServer& config = {});

// Sends whatever arrives to `target`, "host:port", on each of `networks`: "tcp" or "udp".
Result<MultiAddrListenerPtr> OpenForward(const Site& site, const std::vector<std::string>& networks,
                                         std::string_view target);

// Desktops don't tell where a redirected connection was going: the first closes every connection
// that it accepts, and the second fails.
Result<MultiAddrListenerPtr> OpenRedir(const Site& site);
Result<MultiAddrListenerPtr> OpenTProxy(const Site& site);

inline constexpr ErrorCode kErrPlatform{"not supported on current platform"};

}  // namespace kestrune::listener
