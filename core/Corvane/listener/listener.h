// The listener manager: it owns every local port and brings what runs in line with what is wanted.
// An unchanged listener is left alone, a changed one is closed before its successor opens, and a
// failed start is logged and leaves nothing running. Any task may call; calls take turns.
#pragma once

#include <map>
#include <optional>

#include "core/Corvane/constant/listener.h"
#include "core/Corvane/listener/config/tuic.h"
#include "core/Corvane/listener/config/tun.h"
#include "core/Corvane/listener/config/tunnel.h"

namespace kestrune::listener {

// Without LAN access the ports are bound to loopback. Both take effect at the next ReCreate.
void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// Port 0 turns the listener off. The local proxy ports give the failure that they log, since what
// points at such a port would reach whatever program holds it.
Status ReCreateHTTP(int port, Tunnel& tunnel);
Status ReCreateSocks(int port, Tunnel& tunnel);
void ReCreateRedir(int port, Tunnel& tunnel);
void ReCreateTProxy(int port, Tunnel& tunnel);
Status ReCreateMixed(int port, Tunnel& tunnel);
// A link that does not parse turns the server off.
void ReCreateShadowSocks(std::string_view link, Tunnel& tunnel);
void ReCreateVmess(std::string_view link, Tunnel& tunnel);
void ReCreateTuic(const TuicServer& config, Tunnel& tunnel);
void ReCreateTun(const Tun& config, Tunnel& tunnel);

// What the HTTP, SOCKS, Redir, TProxy, mixed and TUIC ports above are to become.
struct PortPlan {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  TuicServer tuic;
};
// Closes those of them that the plan changes, ahead of any opening, so that a port can pass from
// one listener to another in one reload. The LAN settings must be those of the plan.
void CloseChanging(const PortPlan& plan);
// The same for the two servers that a link sets up, given the links that they are to have. One
// that is not given stays as it is.
void CloseChangingLinks(std::optional<std::string_view> shadowsocks,
                        std::optional<std::string_view> vmess);

// Closes all of the above. Named listeners and forwards go on.
void StopListener();
// Closes the TUN inbound, if one runs, and leaves TUN mode off until it is asked for again.
void Cleanup();

// What is running; 0 or empty for what is not.
struct Ports {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  std::string shadowsocks_config;
  std::string vmess_config;
};
Ports GetPorts();
TuicServer GetTuicConf();
// The latest settings, enabled only if the adapter runs.
Tun GetTunConf();

// One entry of `listeners`, not yet listening.
Result<InboundListenerPtr> ParseListener(const Value& mapping);

using InboundListenerMap = std::map<std::string, InboundListenerPtr>;
// `drop_old` also closes those that are no longer named.
void PatchInboundListeners(const InboundListenerMap& wanted, Tunnel& tunnel, bool drop_old);
// Brings those that run in line with `wanted`, closing those that it no longer names, and opens no
// other.
void PatchRunningInboundListeners(const InboundListenerMap& wanted, Tunnel& tunnel);
void PatchTunnel(const std::vector<TunnelConfig>& wanted, Tunnel& tunnel);

}  // namespace kestrune::listener
