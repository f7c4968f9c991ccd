// The Shadowsocks server, for TCP and UDP.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/kcptun/config.h"

namespace kestrune::listener {

struct SimpleObfs {
  bool enable = false;
  std::string mode;

  static void Describe(FieldTable<SimpleObfs>& field);
};

// kcptun in place of TCP. Its unset values take the carrier's defaults.
struct KcpTunOption : kcptun::Config {
  bool enable = false;

  static void Describe(FieldTable<KcpTunOption>& field);
};

struct ShadowSocksOption : FrontOption {
  std::string password;
  std::string cipher;
  bool udp = true;
  SimpleObfs simple_obfs;
  KcpTunOption kcp_tun;

  static void Describe(FieldTable<ShadowSocksOption>& field);
};

Result<InboundListenerPtr> NewShadowSocks(const ShadowSocksOption& option);

// The link's user is the method.
Result<MultiAddrListenerPtr> OpenShadowSocks(const ServerLink& link, Tunnel& tunnel);

}  // namespace kestrune::listener
