// The WireGuard adapter: a user-space WireGuard device, or its obfuscated variant, under the
// engine's own TCP/IP stack. Streams and datagrams are opened inside the tunnel from the tunnel's
// own addresses. The device is configured and started at the first dial.
#pragma once

#include "core/Corvane/adapter/outbound/inner_stack.h"
#include "core/wire/wireguard/device.h"

namespace kestrune::outbound {

struct WireGuardPeerOption {
  std::string server;
  uint16_t port = 0;
  std::string public_key;
  std::string pre_shared_key;
  Bytes reserved;
  std::vector<std::string> allowed_ips;

  NetAddr Addr() const { return NetAddr::FromHost(server, port); }
  static void Describe(FieldTable<WireGuardPeerOption>& field);
};

struct AmneziaWGOption {
  int jc = 0;
  int jmin = 0;
  int jmax = 0;
  int s1 = 0;
  int s2 = 0;
  int s3 = 0;
  int s4 = 0;
  std::string h1, h2, h3, h4;
  std::string i1, i2, i3, i4, i5;
  std::string j1, j2, j3;
  int64_t itime = 0;

  static void Describe(FieldTable<AmneziaWGOption>& field);
};

struct WireGuardOption : BasicOption, WireGuardPeerOption {
  std::string ip;
  std::string ipv6;
  std::string private_key;
  int workers = 0;
  int mtu = 0;
  bool udp = false;
  int persistent_keepalive = 0;
  std::optional<AmneziaWGOption> amnezia_wg_option;
  std::vector<WireGuardPeerOption> peers;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;
  int refresh_server_ip_interval = 0;

  // The device's own addresses, IPv4 first.
  Result<std::vector<IpPrefix>> Prefixes() const;
  static void Describe(FieldTable<WireGuardOption>& field);
};

Result<BasePtr> NewWireGuard(WireGuardOption option);

// The configuration text that the adapter gives its device: in full, or for a refresh only the
// peers that moved. For tests.
Result<std::string> WireGuardConfigText(Base& adapter, const Context& ctx, bool update_only);

// For tests: the protocol's clock for devices made from now on; none restores the standard one.
void SetWireGuardTimingsForTesting(std::optional<wireguard::Timings> timings);

}  // namespace kestrune::outbound
