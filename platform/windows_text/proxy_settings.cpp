#include "platform/windows_text/proxy_settings.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kestrune::platform {
namespace {

ProxyServer ParseServer(std::string_view text) {
  text = Trim(TrimPrefix(Trim(text), "http://"));
  // A bracketed IPv6 address holds colons of its own.
  const CutText parts = CutLast(text, ":");
  if (!parts.found || parts.after.find(']') != std::string_view::npos) return {std::string(text)};
  const int port = ParseInt<int>(parts.after).value_or(0);
  return {std::string(parts.before), port > 0 && port < 65536 ? port : 0};
}

}  // namespace

std::string LoopbackProxyServers(int port, int socks_port) {
  return fmt::format("http=127.0.0.1:{0};https=127.0.0.1:{0};socks=127.0.0.1:{1}", port,
                     socks_port);
}

ProxyServer ParseProxyServers(std::string_view servers) {
  ProxyServer for_all;
  for (const std::string_view entry : Split(servers, ";")) {
    const CutText named = Cut(entry, "=");
    if (!named.found) {
      if (for_all.host.empty()) for_all = ParseServer(entry);
    } else if (EqualsIgnoreCase(Trim(named.before), "http")) {
      return ParseServer(named.after);
    }
  }
  return for_all;
}

std::string JoinBypass(const std::vector<std::string>& patterns) {
  std::vector<std::string_view> kept;
  for (const std::string& pattern : patterns) {
    if (!Trim(pattern).empty()) kept.push_back(Trim(pattern));
  }
  return Join(kept, ";");
}

std::vector<std::string> SplitBypass(std::string_view list) {
  std::vector<std::string> patterns;
  for (const std::string_view entry : Fields(list, "; \t\r\n")) patterns.emplace_back(entry);
  return patterns;
}

}  // namespace kestrune::platform
