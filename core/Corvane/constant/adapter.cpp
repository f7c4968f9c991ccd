#include "core/Corvane/constant/adapter.h"

namespace kestrune {

std::string_view ToString(AdapterType type) {
  // clang-format off
  static constexpr std::string_view kNames[] = {
      "Direct", "Reject", "RejectDrop", "Compatible", "Pass", "PassRule", "Rematch", "Dns",
      "Relay", "Selector", "Fallback", "URLTest", "LoadBalance",
      "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http", "Vmess", "Vless", "Trojan",
      "Hysteria", "Hysteria2", "WireGuard", "Tuic", "Ssh", "Mieru", "AnyTLS", "Sudoku", "Masque",
      "TrustTunnel", "ShadowQuic", "OpenVPN", "Tailscale", "GostRelay"};
  // clang-format on
  static_assert(std::size(kNames) == static_cast<size_t>(AdapterType::kGostRelay) + 1);
  return EnumText(type, kNames);
}

}  // namespace kestrune
