// The texts of the Internet settings that Windows programs follow for their proxy: a server list
// such as "http=127.0.0.1:7890;https=127.0.0.1:7890" or "proxy:8080", and a bypass list of
// patterns separated by semicolons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

struct ProxyServer {
  std::string host;
  int port = 0;
};

// HTTP and HTTPS to the first port of the loopback address, SOCKS to the second.
std::string LoopbackProxyServers(int port, int socks_port);
// The server for HTTP: the one named for it, else the one for every scheme. Empty when none.
ProxyServer ParseProxyServers(std::string_view servers);

std::string JoinBypass(const std::vector<std::string>& patterns);
// Without empty entries.
std::vector<std::string> SplitBypass(std::string_view list);

}  // namespace kestrune::platform
